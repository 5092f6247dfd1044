#include "platform/linux/file_keychain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "base/fd.h"
#include "base/hex.h"
#include "base/sha256.h"

namespace kesu::platform::keychain {
namespace {

using base::UniqueFd;

int open_retrying(int dir, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool fsync_retrying(int fd) {
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

// The store's folder, opened: a real directory (not a link), owned by us, without group or other
// access. `missing` tells a folder that does not exist (then no item exists either).
struct Folder {
  UniqueFd fd;
  bool missing = false;
};

Folder open_folder(const std::filesystem::path& folder) {
  Folder out;
  out.fd = UniqueFd(open_retrying(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (!out.fd.ok()) {
    out.missing = errno == ENOENT;
    return out;
  }
  struct stat st {};
  if (::fstat(out.fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    out.fd = UniqueFd();
  }
  return out;
}

// Creates the folder and its missing parents with mode 0700 (existing ones are left as they are);
// the checks of open_folder decide afterwards whether the result may be used.
void create_folder(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
  // mkdir's mode is reduced by the umask; the folder itself must be exactly 0700.
  UniqueFd dir(open_retrying(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  struct stat st {};
  if (dir.ok() && ::fstat(dir.get(), &st) == 0 && st.st_uid == ::geteuid() &&
      (st.st_mode & 07777) != 0700) {
    ::fchmod(dir.get(), 0700);
  }
}

// Gives the anonymous file a name in the folder. link() never replaces an existing name, so
// exactly one racing creator wins. The /proc path works for any user; AT_EMPTY_PATH serves where
// /proc is not mounted (it needs a capability on older kernels).
int link_anonymous(int file, int dir, const char* name) {
  const std::string self = "/proc/self/fd/" + std::to_string(file);
  if (::linkat(AT_FDCWD, self.c_str(), dir, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return errno;
  return ::linkat(file, "", dir, name, AT_EMPTY_PATH) == 0 ? 0 : errno;
}

}  // namespace

std::string FileKeychain::item_file_name(std::string_view service, std::string_view account) {
  std::string input(8, '\0');
  auto n = static_cast<std::uint64_t>(service.size());
  for (int i = 7; i >= 0; --i) {
    input[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xff);
    n >>= 8;
  }
  input.append(service);
  input.append(account);
  auto digest = base::sha256::hex(input);
  return digest ? std::move(*digest) : std::string();
}

std::expected<CopyResult, std::string> FileKeychain::copy_generic_password(
    std::string_view service, std::string_view account) {
  if (auto named = check_item_name(service, account); !named) return std::unexpected(named.error());
  CopyResult result;
  result.status = kIoError;
  std::string name = item_file_name(service, account);
  Folder dir = open_folder(folder_);
  if (dir.missing) result.status = kItemNotFound;
  if (name.empty() || !dir.fd.ok()) return result;

  UniqueFd file(open_retrying(dir.fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  if (!file.ok()) {
    if (errno == ENOENT) result.status = kItemNotFound;
    return result;
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    return result;
  }
  // At most the limit plus one byte: an oversized item comes back longer than any item the
  // store reads whole, so its wrong length still shows, without reading it to the end.
  base::SecretBytes data(kMaxItemBytes + 1);
  std::size_t filled = 0;
  while (filled < data.size()) {
    ssize_t n = ::read(file.get(), data.data() + filled, data.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return result;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  data.resize(filled);
  result.status = kSuccess;
  result.returned = Returned::Data;
  result.data = std::move(data);
  return result;
}

std::expected<Status, std::string> FileKeychain::add_generic_password(
    std::string_view service, std::string_view account, std::span<const std::uint8_t> data) {
  if (auto named = check_item_name(service, account); !named) return std::unexpected(named.error());
  std::string name = item_file_name(service, account);
  if (name.empty()) return kIoError;
  Folder dir = open_folder(folder_);
  if (dir.missing) {
    create_folder(folder_);
    dir = open_folder(folder_);
  }
  if (!dir.fd.ok()) return kIoError;

  // An anonymous file: nothing named exists until the whole item is written and synced, so a
  // crash half-way leaves no copy of the key behind.
  UniqueFd file(open_retrying(dir.fd.get(), ".", O_TMPFILE | O_WRONLY, 0600));
  if (!file.ok()) return kIoError;
  // The mode must not depend on the umask.
  if (::fchmod(file.get(), 0600) != 0 || !base::write_all(file.get(), data) ||
      !fsync_retrying(file.get())) {
    return kIoError;
  }
  if (int err = link_anonymous(file.get(), dir.fd.get(), name.c_str()))
    return err == EEXIST ? kDuplicateItem : kIoError;
  if (file.close() != 0) return kIoError;
  // The item is complete on disk once the folder's entry is; a failed sync is reported, but the
  // item stays: it holds whole data and a later lookup finds it.
  return fsync_retrying(dir.fd.get()) ? kSuccess : kIoError;
}

std::expected<Status, std::string> FileKeychain::delete_generic_password(std::string_view service,
                                                                         std::string_view account) {
  if (auto named = check_item_name(service, account); !named) return std::unexpected(named.error());
  std::string name = item_file_name(service, account);
  Folder dir = open_folder(folder_);
  if (dir.missing) return kItemNotFound;
  if (name.empty() || !dir.fd.ok()) return kIoError;
  if (::unlinkat(dir.fd.get(), name.c_str(), 0) != 0)
    return errno == ENOENT ? kItemNotFound : kIoError;
  return fsync_retrying(dir.fd.get()) ? kSuccess : kIoError;
}

}  // namespace kesu::platform::keychain
