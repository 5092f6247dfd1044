# The deployment values built into the programs ("anchors"), from one JSON file:
#   -DKESU_ANCHORS=FILE   a deployment's anchors.json
#   (unset)               the development anchors, written by scripts/make-test-anchors into
#                         build/<preset>/anchors/ at configure time
# A change of the file (or of a file it names) reconfigures the build. Members so far:
#   full_installer_page   https address of the download page for full installers
#   login_profile         the login profile the launcher ships ("native-login.json"), as a path
#                         relative to the anchors file's folder; the build pins its SHA-256
#   update_policy         the update policy text (scripts/make-update-policy), as such a path;
#                         the build compiles in its bytes and pins their SHA-256
#   machine_fingerprint_prefix
#                         the 16 ASCII bytes hashed ahead of the machine's UUID in the device
#                         registration's fingerprint ("brand-machine-version:"); every build that
#                         must recognise one machine keeps the same value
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

# kesu_anchor_fingerprint_prefix(OUT KEY): the anchors' member KEY, exactly 16 bytes of three
# words of ASCII letters and digits joined by hyphens and ended by a colon.
function(kesu_anchor_fingerprint_prefix out key)
  string(JSON value ERROR_VARIABLE error GET "${KESU_ANCHORS_JSON}" "${key}")
  if(error)
    message(FATAL_ERROR "${KESU_ANCHORS_FILE}: ${error}")
  endif()
  string(LENGTH "${value}" length)
  if(NOT length EQUAL 16 OR NOT value MATCHES "^[A-Za-z0-9]+-[A-Za-z0-9]+-[A-Za-z0-9]+:$")
    message(FATAL_ERROR "${KESU_ANCHORS_FILE}: ${key} must be 16 bytes: word-word-word:")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# kesu_anchor_file(OUT KEY): the anchors' member KEY, a path relative to the anchors file's
# folder (or absolute), as an absolute path to an existing file. A change of that file
# reconfigures the build.
function(kesu_anchor_file out key)
  string(JSON value ERROR_VARIABLE error GET "${KESU_ANCHORS_JSON}" "${key}")
  if(error)
    message(FATAL_ERROR "${KESU_ANCHORS_FILE}: ${error}")
  endif()
  get_filename_component(anchors_dir "${KESU_ANCHORS_FILE}" DIRECTORY)
  get_filename_component(path "${value}" ABSOLUTE BASE_DIR "${anchors_dir}")
  if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
    message(FATAL_ERROR "${KESU_ANCHORS_FILE}: ${key} names no file (${path})")
  endif()
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
  set(${out} "${path}" PARENT_SCOPE)
endfunction()
