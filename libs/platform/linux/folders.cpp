#include "platform/linux/folders.h"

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

std::optional<std::filesystem::path> inside(std::optional<std::filesystem::path> home,
                                            std::string_view name) {
  if (!home) return std::nullopt;
  return *home / name;
}

}  // namespace

std::optional<std::filesystem::path> data_home() {
  return xdg_home("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> key_store() {
  return inside(data_home(), kKeyStoreName);
}

std::optional<std::filesystem::path> app_support() {
  return inside(data_home(), kAppSupportName);
}

std::optional<std::filesystem::path> update_cache() {
  return inside(xdg_home("XDG_CACHE_HOME", ".cache"), kUpdateCacheName);
}

}  // namespace kesu::platform::folders
