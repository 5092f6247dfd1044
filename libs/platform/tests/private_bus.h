#pragma once
// What the tests on a private D-Bus with python3-dbusmock share.

#include <cstdio>
#include <string>

namespace kesu::platform::linux_backend {

// The standard output of a shell command, prefixed "FAILED: " when it did not exit with 0.
inline std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    if (::pclose(p) != 0) out = "FAILED: " + out;
  }
  return out;
}

// Whether the system Python's dbusmock or dbus-daemon is missing.
inline bool dbusmock_missing() {
  return run("/usr/bin/python3 -c 'import dbusmock' 2>&1").starts_with("FAILED") ||
         run("command -v dbus-daemon").empty();
}

}  // namespace kesu::platform::linux_backend
