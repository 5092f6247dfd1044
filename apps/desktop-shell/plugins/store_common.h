// Small helpers the plugin store's sources share.
//
//   if (!found) return code("plugin_not_found");  // the reason code as the failure
//   if (exists_here(plugins_dir / id)) ...          // anything there, a link not followed
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace kesu::desktop_shell::plugins {

// The reason code `c` as the failure of a std::expected<T, std::string>.
inline std::unexpected<std::string> code(std::string_view c) {
  return std::unexpected(std::string(c));
}

// Whether anything is at `path` itself (lstat: a symbolic link counts, dangling or not).
inline bool exists_here(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace kesu::desktop_shell::plugins
