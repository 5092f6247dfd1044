#include "platform/linux/folders.h"

#include <cstdlib>

namespace kesu::platform::folders {
namespace {

std::optional<std::filesystem::path> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> data_home() {
  if (auto xdg = absolute_variable("XDG_DATA_HOME")) return xdg;
  if (auto home = absolute_variable("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> key_store() {
  auto home = data_home();
  if (!home) return std::nullopt;
  return *home / kKeyStoreName;
}

std::optional<std::filesystem::path> cache_home() {
  if (auto xdg = absolute_variable("XDG_CACHE_HOME")) return xdg;
  if (auto home = absolute_variable("HOME")) return *home / ".cache";
  return std::nullopt;
}

std::optional<std::filesystem::path> update_cache() {
  auto home = cache_home();
  if (!home) return std::nullopt;
  return *home / kUpdateCacheName;
}

}  // namespace kesu::platform::folders
