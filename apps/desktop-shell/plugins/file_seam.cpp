#include "desktop-shell/plugins/file_seam.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace kesu::desktop_shell::plugins::file_seam {
namespace {

Fault& current_fault() {
  static Fault fault;
  return fault;
}

std::function<std::uint64_t()>& current_clock() {
  static std::function<std::uint64_t()> clock;
  return clock;
}

// Empties the folder open at `dir_fd`, descending without following links.
void remove_contents(int dir_fd) noexcept {
  const int listing_fd = ::dup(dir_fd);
  if (listing_fd < 0) return;
  DIR* dir = ::fdopendir(listing_fd);
  if (dir == nullptr) {
    ::close(listing_fd);
    return;
  }
  std::vector<std::string> names;
  try {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name(entry->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
    }
  } catch (...) {  // out of memory: what was listed goes, the rest stays
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      ::unlinkat(dir_fd, name.c_str(), 0);
      continue;
    }
    const int sub = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) {
      remove_contents(sub);
      ::close(sub);
    }
    // Swapped for a link or a file since: that goes as a name, its target untouched.
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno == ENOTDIR) {
      ::unlinkat(dir_fd, name.c_str(), 0);
    }
  }
}

}  // namespace

ScopedFault::ScopedFault(Fault fault) {
  current_fault() = std::move(fault);
}
ScopedFault::~ScopedFault() {
  current_fault() = nullptr;
}

ScopedClock::ScopedClock(std::function<std::uint64_t()> now_ms) {
  current_clock() = std::move(now_ms);
}
ScopedClock::~ScopedClock() {
  current_clock() = nullptr;
}

int fault(Step step, const std::filesystem::path& path) {
  const Fault& f = current_fault();
  return f ? f(step, path) : 0;
}

int rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (int err = fault(Step::rename, from)) return err;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (int err = fault(Step::rename, from)) return err;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without RENAME_NOREPLACE: look first, then the plain rename.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::uint64_t now_ms() {
  if (const auto& clock = current_clock()) return clock();
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void remove_tree(const std::filesystem::path& path) noexcept {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    remove_contents(fd);
    ::close(fd);
  }
  if (::rmdir(path.c_str()) != 0 && errno == ENOTDIR) ::unlink(path.c_str());
}

}  // namespace kesu::desktop_shell::plugins::file_seam
