# Install layout and release packages.
#
# Run as a script (cmake -DMANDOC=... -DPAGE=... -DOUTPUT=... -P Packaging.cmake)
# it renders one manual page as plain text with CRLF line ends, for the
# Windows package, whose users have no man(1).
if(CMAKE_SCRIPT_MODE_FILE)
  execute_process(COMMAND ${MANDOC} -T ascii -O width=78 ${PAGE}
                  OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE errors)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "mandoc failed on ${PAGE}: ${errors}")
  endif()
  # mandoc shows bold and underline as overstrikes (c BS c, _ BS c): keep
  # the last character of each.
  string(ASCII 8 backspace)
  string(REGEX REPLACE "[^\n]${backspace}" "" text "${text}")
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${OUTPUT} "${text}")
  return()
endif()

set(TOLVANE_DOC_DIR share/doc/${PROJECT_NAME})
set(TOLVANE_MAN_PAGES
    ${CMAKE_SOURCE_DIR}/mbxload/mbxload.1
    ${CMAKE_SOURCE_DIR}/signal/mailkick.1
    ${CMAKE_SOURCE_DIR}/signal/mailwait.1)

# The programs install themselves into bin/ from their own folders.
install(FILES README.md DESTINATION ${TOLVANE_DOC_DIR})
install(DIRECTORY examples/ DESTINATION ${TOLVANE_DOC_DIR}/examples)
# The stand-in services ship with the examples, for rehearsing batch jobs;
# they are no program of the product, so they stay out of bin/.
if(TARGET mailsvc)
  install(TARGETS mailsvc RUNTIME DESTINATION ${TOLVANE_DOC_DIR})
endif()

find_program(MANDOC_EXECUTABLE mandoc)
if(WIN32)
  if(MANDOC_EXECUTABLE)
    set(texts)
    foreach(page IN LISTS TOLVANE_MAN_PAGES)
      get_filename_component(name ${page} NAME_WE)
      set(text ${CMAKE_BINARY_DIR}/man/${name}.txt)
      add_custom_command(
        OUTPUT ${text}
        COMMAND ${CMAKE_COMMAND} -DMANDOC=${MANDOC_EXECUTABLE} -DPAGE=${page} -DOUTPUT=${text}
                -P ${CMAKE_CURRENT_LIST_FILE}
        DEPENDS ${page} ${CMAKE_CURRENT_LIST_FILE}
        COMMENT "Rendering ${name}.txt"
        VERBATIM)
      list(APPEND texts ${text})
    endforeach()
    add_custom_target(manual_text ALL DEPENDS ${texts})
    install(FILES ${texts} DESTINATION ${TOLVANE_DOC_DIR})
  else()
    message(WARNING "mandoc not found: the package will hold no text manual pages")
  endif()
else()
  install(FILES ${TOLVANE_MAN_PAGES} DESTINATION share/man/man1)
endif()

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "Tolvane")
set(CPACK_PACKAGE_CONTACT "Tolvane mail tools <mail-tools@tolvane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_RESOURCE_FILE_README ${CMAKE_SOURCE_DIR}/README.md)
# Release packages carry no debug information; the build tree keeps it.
set(CPACK_STRIP_FILES TRUE)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION mail)
  # The store is SQLite; the rest is what every C++ program on Debian needs.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsqlite3-0, libstdc++6, libc6")
endif()
include(CPack)
