# Helpers shared by every library, program and test of the tree.

# Warnings are errors on our own code only.
function(kesu_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
endfunction()

# kesu_library(NAME SOURCES ... [DEPS ...]): a static library whose include root is libs/.
function(kesu_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/libs)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  kesu_warnings(${name})
endfunction()

# kesu_fuzz(NAME SOURCES ... DEPS ...): one libFuzzer target NAME_fuzz, built only with
# KESU_FUZZ (scripts/fuzz NAME).
function(kesu_fuzz name)
  if(NOT KESU_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_fuzz ${ARG_SOURCES})
  target_link_libraries(${name}_fuzz PRIVATE ${ARG_DEPS})
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  kesu_warnings(${name}_fuzz)
endfunction()

# kesu_tests(NAME SOURCES ... [DEPS ...] [LABELS ...] [ENV NAME=VALUE ...] [PROPERTIES NAME VALUE ...]):
# one GoogleTest binary registered with CTest; ENV adds variables to the tests' environment,
# PROPERTIES are further test properties (FIXTURES_REQUIRED ...).
# Tests run from the source tree's folder of the test binary so fixtures are found by relative path;
# KESU_SOURCE_DIR and KESU_BIN_DIR in their environment tell them where the tree and the built
# programs are (base/testing/tree.h); they are not compiled in, so that objects do not depend on
# the clone's folder and the compiler cache serves every clone.
function(kesu_tests name)
  if(NOT KESU_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;ENV;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  kesu_warnings(${name})
  # The tree's folders (and ENV) reach the test through `env` as its launcher, for test discovery
  # and for every run alike (discovery runs the binary too, and static initialisers may ask).
  # DISPLAY is cleared: a test binary never reaches the X display of the session running the
  # tests (tests of the X11 backend start their own Xvfb).
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "env;-u;DISPLAY;KESU_SOURCE_DIR=${PROJECT_SOURCE_DIR};KESU_BIN_DIR=${CMAKE_RUNTIME_OUTPUT_DIRECTORY};${ARG_ENV}")
  set(properties ${ARG_PROPERTIES})
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  # Listing the tests runs the binary under the sanitizers: on a loaded machine that takes
  # longer than CMake's default of 5 s, and a listing cut short drops the binary's tests.
  if(properties)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES ${properties})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)
  endif()
endfunction()
