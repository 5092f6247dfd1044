#include "desktop-shell/records/settings_file.h"

#include <sys/stat.h>

#include "base/private_file.h"
#include "device-link/profile_dir.h"

namespace kesu::desktop_shell {
namespace {

namespace private_file = base::private_file;

bool is_link(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

std::optional<std::string> read_settings_file(const std::filesystem::path& dir,
                                              std::string_view name) {
  auto bytes = private_file::read_bounded(dir / name, kMaxSettingsFileBytes);
  if (!bytes) return std::nullopt;
  return *std::move(bytes);
}

std::expected<void, std::string> write_settings_file(const std::filesystem::path& dir,
                                                     std::string_view name,
                                                     std::string_view bytes) {
  if (is_link(dir)) return std::unexpected("settings_contains_link");
  if (!device_link::ensure_private_dir(dir)) return std::unexpected("settings_write_failed");
  auto written = private_file::write_atomic(dir / name, bytes, 0600);
  if (written) return {};
  if (written.error().starts_with("symlink_refused:")) {
    return std::unexpected("settings_contains_link");
  }
  return std::unexpected("settings_write_failed");
}

}  // namespace kesu::desktop_shell
