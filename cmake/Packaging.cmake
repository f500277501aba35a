# Install layout and release packages.
#
# Run as a script it makes one file of a package:
#   cmake -DMANDOC=... -DINPUT=... -DOUTPUT=... -P Packaging.cmake
#     renders a manual page as plain text with CRLF line ends, for the
#     Windows packages, whose users have no man(1);
#   cmake -DGZIP=... -DINPUT=... -DOUTPUT=... -P Packaging.cmake
#     compresses a file as Debian wants it: best compression, and no name or
#     time stamp, so that the same input gives the same bytes;
#   cmake -DCRLF=1 -DINPUT=... -DOUTPUT=... -P Packaging.cmake
#     copies a text file with CRLF line ends, for the Windows packages.
if(CMAKE_SCRIPT_MODE_FILE)
  if(DEFINED CRLF)
    file(READ ${INPUT} text)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE ${OUTPUT} "${text}")
    return()
  endif()
  if(DEFINED GZIP)
    execute_process(COMMAND ${GZIP} -9nc INPUT_FILE ${INPUT} OUTPUT_FILE ${OUTPUT}
                    RESULT_VARIABLE rc ERROR_VARIABLE errors)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "gzip failed on ${INPUT}: ${errors}")
    endif()
    return()
  endif()
  execute_process(COMMAND ${MANDOC} -T ascii -O width=78 ${INPUT}
                  OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE errors)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "mandoc failed on ${INPUT}: ${errors}")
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

# Makes OUTPUT from INPUT at build time by running this file as a script
# with the given -D definitions (the tool to use).
function(package_file output input comment)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} ${ARGN} -DINPUT=${input} -DOUTPUT=${output}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    DEPENDS ${input} ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    COMMENT "${comment}"
    VERBATIM)
endfunction()

set(TOLVANE_DOC_DIR share/doc/${PROJECT_NAME})
# Helper programs that are not for the PATH.
set(TOLVANE_LIBEXEC_DIR libexec/${PROJECT_NAME})
set(TOLVANE_MAN_PAGES
    ${CMAKE_SOURCE_DIR}/mbxload/mbxload.1
    ${CMAKE_SOURCE_DIR}/signal/mailkick.1
    ${CMAKE_SOURCE_DIR}/signal/mailwait.1
    ${CMAKE_SOURCE_DIR}/tools/mailsvc/mailsvc.1)
# The guides and the services' contract, beside the README that points to them.
set(TOLVANE_DOCS
    ${CMAKE_SOURCE_DIR}/docs/contract.md
    ${CMAKE_SOURCE_DIR}/docs/debian.md
    ${CMAKE_SOURCE_DIR}/docs/development.md
    ${CMAKE_SOURCE_DIR}/docs/fleet.md
    ${CMAKE_SOURCE_DIR}/docs/guarantees.md
    ${CMAKE_SOURCE_DIR}/docs/performance.md
    ${CMAKE_SOURCE_DIR}/docs/windows.md)
# Whatever the umask of the machine that builds the packages.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The programs install themselves into bin/ from their own folders.
install(FILES README.md DESTINATION ${TOLVANE_DOC_DIR})
install(FILES ${TOLVANE_DOCS} DESTINATION ${TOLVANE_DOC_DIR}/docs)
# The licence: on POSIX the copyright file below holds it, as Debian wants.
if(WIN32)
  install(FILES LICENSE DESTINATION ${TOLVANE_DOC_DIR} RENAME LICENSE.txt)
endif()
install(DIRECTORY examples/ DESTINATION ${TOLVANE_DOC_DIR}/examples)
# The store's schema, for whoever makes a store by hand or writes a service
# (docs/contract.md): data, not documentation, so under share/ itself.
install(FILES contract/store-schema.sql DESTINATION share/${PROJECT_NAME})
# The stand-in services are for rehearsing batch jobs, no program of the
# product: they stay off the PATH.
if(TARGET mailsvc)
  install(TARGETS mailsvc RUNTIME DESTINATION ${TOLVANE_LIBEXEC_DIR})
endif()

if(WIN32)
  find_program(MANDOC_EXECUTABLE mandoc)
  if(MANDOC_EXECUTABLE)
    set(texts)
    foreach(page IN LISTS TOLVANE_MAN_PAGES)
      get_filename_component(name ${page} NAME_WE)
      set(text ${CMAKE_BINARY_DIR}/man/${name}.txt)
      package_file(${text} ${page} "Rendering ${name}.txt" -DMANDOC=${MANDOC_EXECUTABLE})
      list(APPEND texts ${text})
    endforeach()
    add_custom_target(manual_text ALL DEPENDS ${texts})
    install(FILES ${texts} DESTINATION ${TOLVANE_DOC_DIR})
  else()
    message(WARNING "mandoc not found: the packages will hold no text manual pages")
  endif()
  # The release history, as text that Notepad shows.
  set(changelog ${CMAKE_BINARY_DIR}/packaging/changelog.txt)
  package_file(${changelog} ${CMAKE_SOURCE_DIR}/packaging/debian/changelog
               "Copying changelog.txt" -DCRLF=1)
  add_custom_target(changelog_text ALL DEPENDS ${changelog})
  install(FILES ${changelog} DESTINATION ${TOLVANE_DOC_DIR})
else()
  # Debian's layout, which the tarball shares: compressed manual pages, and
  # the package's copyright and changelog beside the README.
  find_program(GZIP_EXECUTABLE gzip REQUIRED)
  set(compressed)
  set(pages)
  foreach(file IN LISTS TOLVANE_MAN_PAGES ITEMS ${CMAKE_SOURCE_DIR}/packaging/debian/changelog)
    get_filename_component(name ${file} NAME)
    if(name STREQUAL "changelog")
      set(out ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
    else()
      set(out ${CMAKE_BINARY_DIR}/man/${name}.gz)
      list(APPEND pages ${out})
    endif()
    package_file(${out} ${file} "Compressing ${name}" -DGZIP=${GZIP_EXECUTABLE})
    list(APPEND compressed ${out})
  endforeach()
  add_custom_target(compressed_docs ALL DEPENDS ${compressed})
  install(FILES ${pages} DESTINATION share/man/man1)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
                ${CMAKE_SOURCE_DIR}/packaging/debian/copyright
          DESTINATION ${TOLVANE_DOC_DIR})
endif()

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "Tolvane")
set(CPACK_PACKAGE_CONTACT "Tolvane mail tools <mail-tools@tolvane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_RESOURCE_FILE_README ${CMAKE_SOURCE_DIR}/README.md)
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
# Release packages carry no debug information; the build tree keeps it.
set(CPACK_STRIP_FILES TRUE)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  # The MSI: wixl builds it from the staged install tree, msibuild adds the
  # PATH entry, which wixl cannot express (packaging/windows/msi.cmake).
  find_program(WIXL_EXECUTABLE wixl)
  find_program(MSIBUILD_EXECUTABLE msibuild)
  if(WIXL_EXECUTABLE AND MSIBUILD_EXECUTABLE)
    list(APPEND CPACK_GENERATOR External)
    set(CPACK_EXTERNAL_ENABLE_STAGING ON)
    set(CPACK_EXTERNAL_PACKAGE_SCRIPT ${CMAKE_SOURCE_DIR}/packaging/windows/msi.cmake)
    set(CPACK_MSI_WXS ${CMAKE_SOURCE_DIR}/packaging/windows/${PROJECT_NAME}.wxs)
    set(CPACK_MSI_WIXL ${WIXL_EXECUTABLE})
    set(CPACK_MSI_MSIBUILD ${MSIBUILD_EXECUTABLE})
  elseif(CMAKE_HOST_UNIX)
    # Where the MSI is made and tested; a build on Windows itself makes the zip.
    message(WARNING "wixl or msibuild (Debian's wixl and msitools) not found: no MSI")
  endif()
else()
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION mail)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The store is SQLite; the rest is what every C++ program on Debian needs.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsqlite3-0, libstdc++6, libc6")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "Console programs that administer and drive the Tolvane mail services:
mbxload loads mailbox definitions from a text file into the mail store,
mailkick tells a running POST service to start a run now, and mailwait
waits until the POST service and then the SMTP service end a run.

The stand-in mail services in /usr/libexec/tolvane-mail rehearse batch jobs
against a store of their own.")
  # The Debian revision is that of the changelog's latest entry.
  file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/debian/changelog latest LIMIT_COUNT 1)
  if(latest MATCHES "^${PROJECT_NAME} \\(${PROJECT_VERSION}-([^)]+)\\)")
    set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_1})
  else()
    message(WARNING "packaging/debian/changelog has no entry for ${PROJECT_VERSION} on top")
  endif()
endif()
include(CPack)
