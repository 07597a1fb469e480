# The one version of everything this repository ships, from the VERSION file: the Windows
# files' version resources, tallyserver --version, the Debian package and the release
# archive's name. MAJOR.MINOR.PATCH, numbers only: Windows keeps each as a 16-bit field.
set(TALLY_VERSION_FILE ${CMAKE_CURRENT_LIST_DIR}/../VERSION)
file(STRINGS ${TALLY_VERSION_FILE} TALLY_VERSION LIMIT_COUNT 1)
if(NOT TALLY_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
  message(FATAL_ERROR "VERSION holds \"${TALLY_VERSION}\", not MAJOR.MINOR.PATCH")
endif()
set(TALLY_VERSION_MAJOR ${CMAKE_MATCH_1})
set(TALLY_VERSION_MINOR ${CMAKE_MATCH_2})
set(TALLY_VERSION_PATCH ${CMAKE_MATCH_3})
foreach(part ${TALLY_VERSION_MAJOR} ${TALLY_VERSION_MINOR} ${TALLY_VERSION_PATCH})
  if(part GREATER 65535)
    message(FATAL_ERROR "VERSION ${TALLY_VERSION}: each part must fit in 16 bits")
  endif()
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TALLY_VERSION_FILE})
