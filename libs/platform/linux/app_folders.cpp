#include "platform/linux/app_folders.h"

#include <cstdlib>

namespace kesu::platform::folders {
namespace {

std::optional<std::filesystem::path> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

// $XDG_x when it is absolute, else $HOME joined with the fallback.
std::optional<std::filesystem::path> xdg_home(const char* variable, std::string_view fallback) {
  if (auto xdg = absolute_variable(variable)) return xdg;
  if (auto home = absolute_variable("HOME")) return *home / fallback;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> app_support() {
  auto home = xdg_home("XDG_DATA_HOME", ".local/share");
  if (!home) return std::nullopt;
  return *home / kAppSupportName;
}

std::optional<std::filesystem::path> update_cache() {
  auto home = xdg_home("XDG_CACHE_HOME", ".cache");
  if (!home) return std::nullopt;
  return *home / kUpdateCacheName;
}

}  // namespace kesu::platform::folders
