# How tests run on each build. Windows programs run under Wine in a prefix of
# their own that a fixture makes before the tests and removes after them.

if(CMAKE_CROSSCOMPILING AND WIN32)
  set(WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE @ONLY)
  set(TEST_RUNNER ${CMAKE_BINARY_DIR}/wine-run.sh)
  set(TEST_BUILD windows)
  add_test(NAME wine.start COMMAND ${TEST_RUNNER} --start)
  add_test(NAME wine.stop COMMAND ${TEST_RUNNER} --stop)
  set_tests_properties(wine.start PROPERTIES FIXTURES_SETUP wine)
  set_tests_properties(wine.stop PROPERTIES FIXTURES_CLEANUP wine)
else()
  set(TEST_RUNNER "")
  set(TEST_BUILD native)
  # POSIX named semaphores live in the machine's /dev/shm. Where a mount name
  # space of our own can be had (root, or a user name space), a test that uses
  # the real event names can run in a private /dev/shm beside the others.
  execute_process(
    COMMAND unshare --mount --propagation private -- sh -c "mount -t tmpfs tmpfs /dev/shm"
    RESULT_VARIABLE shm_result OUTPUT_QUIET ERROR_QUIET)
  if(shm_result EQUAL 0)
    set(PRIVATE_SHM ON)
  else()
    set(PRIVATE_SHM OFF)
  endif()
endif()

# A GoogleTest program of unit tests that sit beside the code they test.
function(add_unit_tests name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE gtest_main)
  if(TEST_BUILD STREQUAL "windows")
    # One Wine process per program: starting Wine for every case costs more
    # than the cases.
    add_test(NAME ${name} COMMAND ${TEST_RUNNER} $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine)
  else()
    gtest_discover_tests(${name} TEST_PREFIX "${name}.")
  endif()
endfunction()

# Marks tests that need the Wine prefix on the Windows build.
function(tests_need_platform)
  if(TEST_BUILD STREQUAL "windows")
    set_tests_properties(${ARGN} PROPERTIES FIXTURES_REQUIRED wine)
  endif()
endfunction()
