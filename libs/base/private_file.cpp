#include "base/private_file.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/atomic_file.h"
#include "base/fd.h"
#include "base/hex.h"
#include "base/os_error.h"
#include "base/text.h"

namespace kesu::base::private_file {
namespace {

std::string system_error(std::string_view code, int err) {
  return std::string(code) + os_error_text(err);
}

std::string symlink_refused(const std::filesystem::path& path) {
  return "symlink_refused:" + text::decode_utf8_lossy(path.native());
}

bool has_nul(const std::string& s) {
  return s.find('\0') != std::string::npos;
}

// Checks an existing target (no entry is fine): no symbolic link, a regular file, ours.
std::expected<void, std::string> check_target(int dir_fd, const std::string& name,
                                              const std::filesystem::path& path) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(system_error("stat_failed:", errno));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(symlink_refused(path));
  if (!S_ISREG(st.st_mode)) return std::unexpected("file_not_regular");
  if (st.st_uid != ::geteuid()) return std::unexpected("file_owner_mismatch");
  return {};
}

}  // namespace

std::optional<std::string> temporary_name(std::string_view name) {
  std::uint8_t random[16];
  if (RAND_bytes(random, sizeof random) != 1) return std::nullopt;
  std::string temp = ".";
  temp += name;
  temp += '.';
  hex::append(temp, random);
  temp += ".tmp";
  return temp;
}

std::expected<void, std::string> write_atomic(const std::filesystem::path& path,
                                              std::span<const std::uint8_t> bytes, mode_t mode) {
  if ((mode & ~mode_t{0777}) != 0) return std::unexpected("invalid_mode");
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == ".." || has_nul(path.native())) {
    return std::unexpected("invalid_path");
  }
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";

  // Everything below works relative to the folder opened once, so a folder swapped for a
  // symbolic link half-way cannot redirect the write.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) {
    int err = errno;
    // A symbolic link opened with O_NOFOLLOW | O_DIRECTORY fails with ELOOP or ENOTDIR.
    struct stat st {};
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(folder.c_str(), &st) == 0 &&
        S_ISLNK(st.st_mode)) {
      return std::unexpected(symlink_refused(folder));
    }
    return std::unexpected(system_error("temp_create_failed:", err));
  }
  if (auto checked = check_target(dir.get(), name, path); !checked) return checked;

  auto pending = atomic_file::PendingFile::create(dir.get(), name, mode);
  if (!pending) return std::unexpected(pending.error());
  if (auto w = pending->write(bytes); !w) return w;
  // Checked again: the target may have been replaced while the new content was written.
  if (auto checked = check_target(dir.get(), name, path); !checked) return checked;
  return pending->commit();
}

std::expected<void, std::string> write_atomic(const std::filesystem::path& path,
                                              std::string_view bytes, mode_t mode) {
  return write_atomic(
      path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), mode);
}

std::expected<std::string, std::string> read_bounded(const std::filesystem::path& path,
                                                     std::size_t limit, Owner owner, Links links) {
  if (path.empty() || has_nul(path.native())) return std::unexpected("invalid_path");
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused just below.
  const int nofollow = links == Links::refuse ? O_NOFOLLOW : 0;
  UniqueFd file(::open(path.c_str(), O_RDONLY | nofollow | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.ok()) {
    // ELOOP means a refused link only when links are refused; otherwise it is a link loop.
    if (errno == ELOOP && links == Links::refuse) return std::unexpected(symlink_refused(path));
    return std::unexpected(system_error("open_failed:", errno));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(system_error("stat_failed:", errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("file_not_regular");
  if (owner == Owner::caller && st.st_uid != ::geteuid()) {
    return std::unexpected("file_owner_mismatch");
  }
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > limit) {
    return std::unexpected("file_too_large");
  }

  // The file may grow after fstat: read until end of file or one byte past the limit.
  const std::size_t cap = limit == SIZE_MAX ? limit : limit + 1;
  std::string out;
  out.resize(std::min(cap, static_cast<std::size_t>(st.st_size) + 1));
  std::size_t filled = 0;
  while (filled < cap) {
    if (filled == out.size())
      out.resize(std::min(cap, std::max<std::size_t>(out.size() * 2, 4096)));
    ssize_t n = ::read(file.get(), out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error("read_failed:", errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > limit) return std::unexpected("file_too_large");
  out.resize(filled);
  return out;
}

}  // namespace kesu::base::private_file
