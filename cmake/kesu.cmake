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

# kesu_tests(NAME SOURCES ... [DEPS ...] [LABELS ...] [PROPERTIES NAME VALUE ...]): one GoogleTest
# binary registered with CTest; PROPERTIES are further test properties (FIXTURES_REQUIRED ...).
# Tests run from the source tree's folder of the test binary so fixtures are found by relative path;
# KESU_SOURCE_DIR and KESU_BIN_DIR tell them where the tree and the built programs are.
function(kesu_tests name)
  if(NOT KESU_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KESU_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KESU_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  kesu_warnings(${name})
  # DISPLAY is cleared: a test binary never reaches the X display of the session running the
  # tests (tests of the X11 backend start their own Xvfb).
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${ARG_LABELS}" ENVIRONMENT "DISPLAY=" ${ARG_PROPERTIES})
endfunction()
