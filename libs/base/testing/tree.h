// Test support: where the source tree and the built programs are, as CTest tells each test in its
// environment (KESU_SOURCE_DIR, KESU_BIN_DIR). They are read at run time, not compiled in, so that
// the objects of a test do not depend on the folder a clone lies in and the compiler cache serves
// every clone.
//
//   auto fixture = kesu::testing::source_path("libs/platform/sim/scenarios/retina.json");
//   auto devlink = kesu::testing::bin_path("devlink");
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kesu::testing {

// An absolute path the test's environment names (KESU_SOURCE_DIR, KESU_BIN_DIR, or one a test
// target adds with kesu_tests(... ENV NAME=VALUE)); a test run outside ctest stops here.
inline std::string tree_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value != '/') {
    std::fprintf(stderr, "%s is not set to an absolute folder: run the test through ctest\n", name);
    std::abort();
  }
  return value;
}

// The checkout's root folder.
inline const std::string& source_dir() {
  static const std::string dir = tree_variable("KESU_SOURCE_DIR");
  return dir;
}

// The build's program folder (build/<preset>/bin).
inline const std::string& bin_dir() {
  static const std::string dir = tree_variable("KESU_BIN_DIR");
  return dir;
}

inline std::string source_path(std::string_view relative) {
  return source_dir() + "/" + std::string(relative);
}

inline std::string bin_path(std::string_view name) { return bin_dir() + "/" + std::string(name); }

}  // namespace kesu::testing
