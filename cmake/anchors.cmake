# The deployment values built into the programs ("anchors"), from one JSON file:
#   -DKESU_ANCHORS=FILE   a deployment's anchors.json
#   (unset)               the development anchors, written by scripts/make-test-anchors into
#                         build/<preset>/anchors/ at configure time
# A change of the file reconfigures the build. Members so far:
#   full_installer_page   https address of the download page for full installers
set(KESU_ANCHORS "" CACHE FILEPATH "A deployment's anchors.json (empty: the development anchors)")

if(KESU_ANCHORS)
  get_filename_component(KESU_ANCHORS_FILE "${KESU_ANCHORS}" ABSOLUTE)
else()
  execute_process(
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/make-test-anchors ${CMAKE_BINARY_DIR}/anchors
    RESULT_VARIABLE anchors_result)
  if(NOT anchors_result EQUAL 0)
    message(FATAL_ERROR "scripts/make-test-anchors failed (${anchors_result})")
  endif()
  set(KESU_ANCHORS_FILE ${CMAKE_BINARY_DIR}/anchors/anchors.json)
  # A changed script makes the next build configure again, and so rewrite the anchors.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/scripts/make-test-anchors)
endif()
if(NOT EXISTS "${KESU_ANCHORS_FILE}")
  message(FATAL_ERROR "KESU_ANCHORS: no file ${KESU_ANCHORS_FILE}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KESU_ANCHORS_FILE}")
file(READ "${KESU_ANCHORS_FILE}" KESU_ANCHORS_JSON)

# kesu_anchor_address(OUT KEY): the anchors' member KEY, which must be an https address of
# printable ASCII without blanks or quotation marks.
function(kesu_anchor_address out key)
  string(JSON value ERROR_VARIABLE error GET "${KESU_ANCHORS_JSON}" "${key}")
  if(error)
    message(FATAL_ERROR "${KESU_ANCHORS_FILE}: ${error}")
  endif()
  if(NOT value MATCHES "^https://[!#-~]+$")
    message(FATAL_ERROR "${KESU_ANCHORS_FILE}: ${key} must be an https address")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
