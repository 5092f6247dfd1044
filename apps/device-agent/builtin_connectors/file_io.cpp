#include "device-agent/builtin_connectors/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>

#include "base/atomic_file.h"
#include "base/os_error.h"

namespace kesu::device_agent::builtin_connectors::file_io {
namespace {

namespace fs = std::filesystem;

// Linux follows at most this many links in one path.
constexpr int kMaxLinkHops = 40;

std::unexpected<std::string> failure(int err) {
  return std::unexpected(base::os_error_text(err));
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  if (auto written = base::write_all(fd, bytes); !written) return failure(written.error());
  return {};
}

std::expected<void, std::string> close_checked(Fd& fd) {
  if (int err = fd.close(); err != 0 && err != EINTR) return failure(err);
  return {};
}

// Writes through the path as it stands: links followed, the file created with 0666 less the
// umask, then cut to zero length (O_TRUNC) or appended to (O_APPEND).
std::expected<void, std::string> write_in_place(const fs::path& path, std::string_view bytes,
                                                int mode_flag) {
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | mode_flag | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                 0666));
  if (!file.ok()) return failure(errno);
  // Non-blocking only guarded the open; writes to a pipe or device wait as usual.
  int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return failure(errno);
  if (auto written = write_all(file.get(), bytes); !written) return written;
  return close_checked(file);
}

std::expected<fs::path, int> read_link(const fs::path& link, off_t size_hint) {
  std::string target(static_cast<std::size_t>(std::max<off_t>(size_hint, 64)) + 1, '\0');
  while (true) {
    ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return fs::path(std::move(target));
    }
    target.resize(target.size() * 2);
  }
}

// The path a write through `path` reaches: symbolic links at its last component are followed
// (a relative link target is relative to the link's folder) until a path that is no link or
// does not exist.
std::expected<fs::path, int> final_target(const fs::path& path) {
  fs::path current = path;
  for (int hops = 0; hops <= kMaxLinkHops; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;
      return std::unexpected(errno);
    }
    if (!S_ISLNK(st.st_mode)) return current;
    auto target = read_link(current, st.st_size);
    if (!target) return std::unexpected(target.error());
    current = target->is_absolute() ? std::move(*target) : current.parent_path() / *target;
  }
  return std::unexpected(ELOOP);
}

// The system error text of an atomic writer's reason code ("temp_write_failed:No space left on
// device (os error 28)" gives what follows the colon).
std::unexpected<std::string> writer_failure(const std::string& reason) {
  const auto colon = reason.find(':');
  if (colon != std::string::npos) return std::unexpected(reason.substr(colon + 1));
  if (reason == "entropy_unavailable")
    return std::unexpected(std::string("no random bytes for a temporary file name"));
  return std::unexpected(reason);
}

// Whether the folder open at `dir` lets this process make a temporary file for `name` there.
bool can_make_temporary(int dir, const std::string& name) {
  // "." + name + "." + 32 hexadecimal digits + ".tmp" must fit in a file name.
  if (name.size() + 38 > NAME_MAX) return false;
  return ::faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) == 0;
}

}  // namespace

std::expected<void, int> read_up_to(int fd, std::size_t limit, std::size_t initial,
                                    std::string& out) {
  out.resize(std::min(std::max<std::size_t>(initial, 1), std::max<std::size_t>(limit, 1)));
  std::size_t filled = 0;
  while (filled < limit) {
    if (filled == out.size()) out.resize(std::min(limit, out.size() * 2));
    ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return std::unexpected(errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.resize(filled);
  return {};
}

std::expected<void, std::string> replace_contents(const fs::path& path, std::string_view bytes) {
  auto target = final_target(path);
  if (!target) return failure(target.error());
  const std::string name = target->filename().native();
  // A link to a folder name ("dir/", "..") cannot be replaced by name: the open says why.
  if (name.empty() || name == "." || name == "..") return write_in_place(path, bytes, O_TRUNC);

  fs::path folder = target->parent_path();
  if (folder.empty()) folder = ".";
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) {
    // A folder that may be searched but not read takes no new file from us either.
    if (errno == EACCES) return write_in_place(path, bytes, O_TRUNC);
    return failure(errno);
  }

  struct stat existing {};
  bool exists = true;
  if (::fstatat(dir.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return failure(errno);
    exists = false;
  }
  // A file the agent may not write (read-only, or not ours to change) stays as it is, however
  // the folder would let a rename replace it.
  if (exists && ::faccessat(dir.get(), name.c_str(), W_OK, AT_EACCESS) != 0) return failure(errno);
  if (exists &&
      (!S_ISREG(existing.st_mode) || existing.st_nlink > 1 || existing.st_uid != ::geteuid())) {
    return write_in_place(path, bytes, O_TRUNC);
  }
  // No temporary file may be made here (no right to the folder, or a name so long that the
  // temporary name does not fit): write in place.
  if (!can_make_temporary(dir.get(), name)) return write_in_place(path, bytes, O_TRUNC);

  // Unnamed until it is renamed over the target (atomic_file.h), so a crash leaves nothing. An
  // existing file's bits and group are given once the content is private to us; a new file takes
  // the usual 0666 less the umask.
  using base::atomic_file::Permissions;
  auto pending = base::atomic_file::PendingFile::create(
      dir.get(), name, exists ? 0600 : 0666, exists ? Permissions::exact : Permissions::less_umask);
  if (!pending) return writer_failure(pending.error());
  if (exists) {
    struct stat created {};
    if (::fstat(pending->fd(), &created) != 0) return failure(errno);
    // A file shared with a group stays shared with that group; when it cannot, the file is
    // written in place so nobody loses access.
    if (created.st_gid != existing.st_gid && ::fchown(pending->fd(), -1, existing.st_gid) != 0) {
      return write_in_place(path, bytes, O_TRUNC);
    }
    if (::fchmod(pending->fd(), existing.st_mode & 0777) != 0) return failure(errno);
  }
  if (auto written = pending->write(bytes); !written) return writer_failure(written.error());
  if (auto committed = pending->commit(); !committed) {
    // The new content is in place once the rename is done; only its durability is in doubt.
    if (committed.error().starts_with("directory_sync_failed:")) return {};
    return writer_failure(committed.error());
  }
  return {};
}

std::expected<void, std::string> append_contents(const fs::path& path, std::string_view bytes) {
  return write_in_place(path, bytes, O_APPEND);
}

}  // namespace kesu::device_agent::builtin_connectors::file_io
