#include "device-agent/run/exe_dir.h"

#include <system_error>

namespace kesu::device_agent {

std::filesystem::path canonical_or_unresolved(const std::filesystem::path& folder) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(folder, ec);
  return ec ? folder : resolved;
}

const std::optional<std::filesystem::path>& current_exe_dir() {
  static const auto* dir = [] {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return new std::optional<std::filesystem::path>();
    return new std::optional<std::filesystem::path>(canonical_or_unresolved(exe.parent_path()));
  }();
  return *dir;
}

}  // namespace kesu::device_agent
