#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>

#include "base/os_error.h"
#include "base/private_file.h"

namespace kesu::base::atomic_file {
namespace {

std::string system_error(std::string_view code, int err) {
  return std::string(code) + os_error_text(err);
}

int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Errors of open(O_TMPFILE) that mean "this file system (or kernel) cannot", not "this folder
// refuses": the named temporary file is tried instead.
bool tmpfile_unsupported(int err) {
  return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOENT;
}

// Gives the unnamed file at `fd` the name `temp` in the folder: directly where the process may
// (AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH), else through /proc, which needs no privilege.
int link_unnamed(int fd, int dir_fd, const std::string& temp) {
  if (::linkat(fd, "", dir_fd, temp.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno != EPERM && errno != ENOENT) return errno;
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), dir_fd, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

bool is_hex32(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A writer killed within the two system calls that publish its file (the link, the rename)
// leaves its flushed copy under the temporary name. The next writer of the same file removes
// such copies once they are old enough that no live writer can still be about to rename them.
void sweep_leftovers(int dir_fd, std::string_view name) {
  const std::string prefix = "." + std::string(name) + ".";
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  const uid_t self = ::geteuid();
  const time_t now = ::time(nullptr);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view entry_name(entry->d_name);
    if (entry_name.size() != prefix.size() + 32 + 4 || !entry_name.starts_with(prefix) ||
        !entry_name.ends_with(".tmp") || !is_hex32(entry_name.substr(prefix.size(), 32))) {
      continue;
    }
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != self) continue;
    if (now - st.st_ctim.tv_sec < kLeftoverAgeSeconds) continue;
    ::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace

std::expected<PendingFile, std::string> PendingFile::create(int dir_fd, std::string_view name,
                                                            mode_t mode, Permissions permissions) {
  if ((mode & ~mode_t{0777}) != 0) return std::unexpected("invalid_mode");
  sweep_leftovers(dir_fd, name);
  UniqueFd file(::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  std::string temp;
  if (!file.ok()) {
    const int err = errno;
    if (!tmpfile_unsupported(err)) return std::unexpected(system_error("temp_create_failed:", err));
    std::optional<std::string> named = private_file::temporary_name(name);
    if (!named) return std::unexpected("entropy_unavailable");
    temp = std::move(*named);
    file = UniqueFd(::openat(dir_fd, temp.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file.ok()) return std::unexpected(system_error("temp_create_failed:", errno));
  }
  PendingFile pending(dir_fd, std::string(name), std::move(file), std::move(temp));
  // The creation mode is reduced by the umask; for exact bits the caller's mode is set again.
  if (permissions == Permissions::exact && ::fchmod(pending.fd(), mode) != 0) {
    return std::unexpected(system_error("temp_write_failed:", errno));
  }
  return pending;
}

PendingFile::PendingFile(int dir_fd, std::string name, UniqueFd file,
                         std::string temp_name) noexcept
    : dir_fd_(dir_fd), name_(std::move(name)), file_(std::move(file)),
      temp_name_(std::move(temp_name)) {}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : dir_fd_(other.dir_fd_), name_(std::move(other.name_)), file_(std::move(other.file_)),
      temp_name_(std::move(other.temp_name_)), done_(other.done_) {
  other.done_ = true;
}

PendingFile::~PendingFile() { discard(); }

void PendingFile::discard() noexcept {
  if (done_) return;
  done_ = true;
  if (!temp_name_.empty()) ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
  file_.close();
}

std::expected<void, std::string> PendingFile::write(std::span<const std::uint8_t> bytes) {
  if (auto w = write_all(file_.get(), bytes); !w) {
    return std::unexpected(system_error("temp_write_failed:", w.error()));
  }
  return {};
}

std::expected<void, std::string> PendingFile::write(std::string_view bytes) {
  return write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<void, std::string> PendingFile::commit(Durability durability) {
  if (done_) return std::unexpected(system_error("temp_write_failed:", EBADF));
  auto published = [&]() -> std::expected<void, std::string> {
    if (durability == Durability::flushed) {
      if (int err = fsync_retrying(file_.get())) {
        return std::unexpected(system_error("temp_write_failed:", err));
      }
    }
    if (temp_name_.empty()) {
      // Named only now, immediately before the rename, so that a crash while the content was
      // written leaves nothing behind. A random name taken already is drawn again.
      for (int attempt = 0;; ++attempt) {
        std::optional<std::string> named = private_file::temporary_name(name_);
        if (!named) return std::unexpected("entropy_unavailable");
        const int err = link_unnamed(file_.get(), dir_fd_, *named);
        if (err == 0) {
          temp_name_ = std::move(*named);
          break;
        }
        if (err != EEXIST || attempt == 3) {
          return std::unexpected(system_error("temp_create_failed:", err));
        }
      }
    }
    // The replaced file is held open across the rename, so that freeing its blocks happens
    // after it, at this descriptor's close, and not inside the rename: that keeps the window in
    // which a killed writer leaves its temporary name behind to two short system calls.
    UniqueFd replaced(::openat(dir_fd_, name_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (::renameat(dir_fd_, temp_name_.c_str(), dir_fd_, name_.c_str()) != 0) {
      return std::unexpected(system_error("atomic_rename_failed:", errno));
    }
    temp_name_.clear();
    return {};
  }();
  if (!published) {
    discard();
    return published;
  }
  done_ = true;
  const int close_err = file_.close();
  if (durability == Durability::flushed) {
    // The rename is durable only once the folder's entry is on disk. File systems that cannot
    // flush a folder say EINVAL; there is nothing more to do on them.
    if (int err = fsync_retrying(dir_fd_); err != 0 && err != EINVAL) {
      return std::unexpected(system_error("directory_sync_failed:", err));
    }
  }
  if (close_err != 0 && durability == Durability::unflushed) {
    return std::unexpected(system_error("temp_write_failed:", close_err));
  }
  return {};
}

std::expected<void, std::string> replace(int dir_fd, std::string_view name,
                                         std::span<const std::uint8_t> bytes, mode_t mode,
                                         Permissions permissions) {
  auto pending = PendingFile::create(dir_fd, name, mode, permissions);
  if (!pending) return std::unexpected(pending.error());
  if (auto w = pending->write(bytes); !w) return w;
  return pending->commit();
}

std::expected<void, std::string> replace(int dir_fd, std::string_view name,
                                         std::string_view bytes, mode_t mode,
                                         Permissions permissions) {
  return replace(dir_fd, name,
                 std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                 mode, permissions);
}

}  // namespace kesu::base::atomic_file
