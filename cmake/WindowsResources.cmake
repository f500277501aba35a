# What Windows reads from each program: an application manifest and a
# version resource, whose numbers are the project's version (as --version
# prints it).
if(WIN32)
  enable_language(RC)
endif()

# Gives the Windows program `target` (its file target.exe) its manifest and
# version resource, with `description` as its FileDescription.
function(add_program_resources target description)
  if(NOT WIN32)
    return()
  endif()
  set(RC_NAME ${target})
  set(RC_DESCRIPTION "${description}")
  set(RC_COMPANY "Tolvane")
  set(RC_PRODUCT "Tolvane mail tools")
  set(RC_COPYRIGHT "Copyright 2026 Tolvane. All rights reserved.")
  set(numbers ${PROJECT_VERSION_MAJOR} ${PROJECT_VERSION_MINOR} ${PROJECT_VERSION_PATCH}
              ${PROJECT_VERSION_TWEAK})
  list(TRANSFORM numbers REPLACE "^$" "0")
  list(LENGTH numbers count)
  while(count LESS 4)
    list(APPEND numbers 0)
    math(EXPR count "${count} + 1")
  endwhile()
  list(JOIN numbers "," RC_VERSION_COMMAS)
  list(JOIN numbers "." RC_VERSION_DOTTED)
  set(RC_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/program.manifest.in ${RC_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/program.rc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  if(MSVC)
    # The manifest is the resource script's; the linker would add another.
    target_link_options(${target} PRIVATE /MANIFEST:NO)
  endif()
endfunction()
