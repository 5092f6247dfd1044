#include "desktop-shell/records/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "base/fd.h"
#include "base/private_file.h"
#include "device-link/profile_dir.h"

namespace kesu::desktop_shell {
namespace {

namespace private_file = base::private_file;

bool is_link(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A symbolic link at the target whose own target does not exist. It holds nothing to lose: the
// new file replaces the link itself (the rename never writes through it).
bool dangling_link(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
    return false;
  }
  return ::fstatat(dir_fd, name.c_str(), &st, 0) != 0 && errno == ENOENT;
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
  const std::string file(name);
  base::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.ok() && dangling_link(folder.get(), file)) {
    if (!base::atomic_file::replace(folder.get(), file, bytes, 0600)) {
      return std::unexpected("settings_write_failed");
    }
    return {};
  }
  auto written = private_file::write_atomic(dir / name, bytes, 0600);
  if (written) return {};
  if (written.error().starts_with("symlink_refused:")) {
    return std::unexpected("settings_contains_link");
  }
  return std::unexpected("settings_write_failed");
}

}  // namespace kesu::desktop_shell
