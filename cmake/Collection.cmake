# The Ansible collection tolvane.mail (ansible_collections/tolvane/mail):
# built by the POSIX builds with ansible-galaxy into the build folder, beside
# the packages, as tolvane-mail-VERSION.tar.gz. Its galaxy.yml carries the
# project's version: a difference stops the configuration.
set(TOLVANE_COLLECTION_DIR ${CMAKE_SOURCE_DIR}/ansible_collections/tolvane/mail)
file(STRINGS ${TOLVANE_COLLECTION_DIR}/galaxy.yml collection_version REGEX "^version:")
string(REGEX REPLACE "^version: *\"?([^\" ]*)\"? *$" "\\1" collection_version "${collection_version}")
if(NOT collection_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "${TOLVANE_COLLECTION_DIR}/galaxy.yml has version "
                      "\"${collection_version}\", the project ${PROJECT_VERSION}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TOLVANE_COLLECTION_DIR}/galaxy.yml)

if(WIN32)
  # The module is for POSIX hosts; one build makes the tarball.
  return()
endif()
find_program(ANSIBLE_GALAXY_EXECUTABLE ansible-galaxy)
set(TOLVANE_COLLECTION_TARBALL ${CMAKE_BINARY_DIR}/tolvane-mail-${PROJECT_VERSION}.tar.gz)
if(ANSIBLE_GALAXY_EXECUTABLE)
  file(GLOB_RECURSE collection_files CONFIGURE_DEPENDS ${TOLVANE_COLLECTION_DIR}/*)
  list(FILTER collection_files EXCLUDE REGEX "/__pycache__/|/tests/output/")
  add_custom_command(
    OUTPUT ${TOLVANE_COLLECTION_TARBALL}
    COMMAND ${CMAKE_COMMAND} -E env ANSIBLE_HOME=${CMAKE_BINARY_DIR}/ansible-home
            ${ANSIBLE_GALAXY_EXECUTABLE} collection build --force
            --output-path ${CMAKE_BINARY_DIR} ${TOLVANE_COLLECTION_DIR}
    DEPENDS ${collection_files}
    COMMENT "Building the Ansible collection tolvane-mail-${PROJECT_VERSION}.tar.gz"
    VERBATIM)
  add_custom_target(collection ALL DEPENDS ${TOLVANE_COLLECTION_TARBALL})
endif()
