#include "launcher/files/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/atomic_file.h"
#include "base/fd.h"
#include "base/hex.h"
#include "base/os_error.h"
#include "base/text.h"

namespace kesu::launcher {
namespace {

namespace fs = std::filesystem;

std::string system_error(std::string_view code, int err) {
  return std::string(code) + base::os_error_text(err);
}

// A path with a NUL byte cannot reach the system; it is refused as an invalid argument.
bool has_nul(const fs::path& path) {
  return path.native().find('\0') != std::string::npos;
}

// Creates the folder and its missing parents with mode 0777 less the umask: 0, or the errno of
// the creation that failed. An existing folder (or a link to one) is no error.
int create_dir_all(const fs::path& dir) {
  if (dir.empty()) return 0;
  if (has_nul(dir)) return EINVAL;
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == ENOENT) {
    const fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      if (int e = create_dir_all(parent)) return e;
    }
    if (::mkdir(dir.c_str(), 0777) == 0) return 0;
    err = errno;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

// Lists the folder's direct entries: the first that is a symbolic link, or cannot be read or
// typed, fails the check.
std::expected<void, std::string> check_entries(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error("readdir_failed:", errno));
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd), ::closedir);
  if (!listing) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(system_error("readdir_failed:", err));
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(system_error("dirent_failed:", errno));
      return {};
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    bool link = entry->d_type == DT_LNK;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(listing.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(system_error("filetype_failed:", errno));
      }
      link = S_ISLNK(st.st_mode);
    }
    if (link) return std::unexpected("child_symlink_refused");
  }
}

// What Rust-like path arithmetic calls the parent and the file name: trailing separators do not
// name another file, and the root has no parent.
struct Split {
  fs::path parent;
  std::string name;  // empty for "." or ".."
};
std::optional<Split> split(const fs::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text.empty() || text == "/") return std::nullopt;
  const fs::path trimmed(text);
  std::string name = trimmed.filename().native();
  if (name == "." || name == "..") name.clear();
  return Split{trimmed.parent_path(), std::move(name)};
}

std::expected<base::SecretBytes, std::string> read_regular(const fs::path& path) {
  base::UniqueFd file(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.ok()) return std::unexpected(system_error("enrollment_read_failed:", errno));
  // The file may have been swapped or grown since it was examined: check it again and read at
  // most one byte past the limit.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0)
    return std::unexpected(system_error("enrollment_read_failed:", errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("enrollment_file_invalid");
  base::SecretBytes bytes(
      std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kPrivateFileLimit) + 1);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error("enrollment_read_failed:", errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    if (filled == bytes.size() && filled <= kPrivateFileLimit) {
      bytes.resize(std::min(filled * 2, kPrivateFileLimit + 1));
    }
  }
  if (filled > kPrivateFileLimit) return std::unexpected("enrollment_file_invalid");
  bytes.resize(filled);
  return bytes;
}

}  // namespace

std::expected<void, std::string> refuse_symlink(const fs::path& path) {
  if (has_nul(path)) return {};
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected("symlink_refused:" + base::text::decode_utf8_lossy(path.native()));
  }
  return {};
}

std::expected<void, std::string> ensure_owned_private_dir(const fs::path& dir) {
  if (auto ok = refuse_symlink(dir); !ok) return ok;
  if (int err = create_dir_all(dir))
    return std::unexpected(system_error("create_dir_failed:", err));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(system_error("stat_failed:", errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected("directory_not_regular");
  if (st.st_uid != ::geteuid()) return std::unexpected("directory_owner_mismatch");
  // Without following a link: a folder swapped for one since the lstat is not changed.
  if (::fchmodat(AT_FDCWD, dir.c_str(), 0700, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(system_error("chmod_failed:", errno));
  }
  return check_entries(dir);
}

std::expected<void, std::string> write_private_file_atomic(const fs::path& path,
                                                           std::span<const std::uint8_t> bytes) {
  if (auto ok = refuse_symlink(path); !ok) return ok;
  const std::optional<Split> parts = split(path);
  if (!parts) return std::unexpected("missing_parent_directory");
  if (auto ok = refuse_symlink(parts->parent); !ok) return ok;
  if (int err = create_dir_all(parts->parent)) {
    return std::unexpected(system_error("mkdir_failed:", err));
  }
  // The atomic writer works in the folder opened once, so that a folder swapped for a link
  // half-way cannot redirect the write; a crash leaves no copy of the content behind.
  const fs::path folder = parts->parent.empty() ? fs::path(".") : parts->parent;
  base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) return std::unexpected(system_error("temp_create_failed:", errno));
  if (parts->name.empty()) return std::unexpected(system_error("atomic_rename_failed:", EINVAL));
  return base::atomic_file::replace(dir.get(), parts->name, bytes, 0600);
}

std::expected<void, std::string> write_private_file_atomic(const fs::path& path,
                                                           std::string_view bytes) {
  return write_private_file_atomic(
      path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<void, std::string> write_json_file(const fs::path& dir, std::string_view name,
                                                 const Document& value) {
  auto text = write_document(value);
  if (!text) {
    return std::unexpected("json_encode_failed:" +
                           std::string(base::json::write_error_text(text.error())));
  }
  return write_private_file_atomic(dir / name, text->bytes());
}

std::expected<void, std::string> write_private_json_object(const fs::path& path,
                                                           const DocumentObject& object,
                                                           const EncodeStep& encode) {
  auto plaintext = write_document(object);
  if (!plaintext) {
    return std::unexpected("enrollment_encode_failed:" +
                           std::string(base::json::write_error_text(plaintext.error())));
  }
  auto encoded = encode(plaintext->bytes());
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  return write_private_file_atomic(path, *encoded);
}

std::expected<Document, std::string> read_private_file(const fs::path& path,
                                                       const DecodeStep& decode) {
  if (auto ok = refuse_symlink(path); !ok) return std::unexpected(std::move(ok.error()));
  if (has_nul(path)) return std::unexpected(system_error("enrollment_stat_failed:", EINVAL));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(system_error("enrollment_stat_failed:", errno));
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kPrivateFileLimit) {
    return std::unexpected("enrollment_file_invalid");
  }
  auto stored = read_regular(path);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto decoded = decode(stored->span());
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto value = parse_document(decoded->view());
  if (!value) return std::unexpected("enrollment_json_invalid:" + value.error().message);
  if (!value->is_object()) return std::unexpected("enrollment_not_object");
  return std::move(*value);
}

std::expected<base::SecretBytes, std::string> stored_in_clear(std::span<const std::uint8_t> bytes) {
  return base::SecretBytes::from(bytes);
}

std::string hex_lower_32(std::span<const std::uint8_t, 32> digest) {
  return base::hex::encode(digest);
}

}  // namespace kesu::launcher
