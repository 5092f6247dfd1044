#include "device-agent/run/exe_dir.h"

#include <system_error>

namespace kesu::device_agent {

const std::optional<std::filesystem::path>& current_exe_dir() {
  static const auto* dir = [] {
    std::error_code ec;
    auto exe = std::filesystem::canonical("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return new std::optional<std::filesystem::path>();
    return new std::optional<std::filesystem::path>(exe.parent_path());
  }();
  return *dir;
}

}  // namespace kesu::device_agent
