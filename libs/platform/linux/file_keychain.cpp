#include "platform/linux/file_keychain.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "base/hex.h"

namespace kesu::platform::keychain {
namespace {

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  bool ok() const noexcept { return fd_ >= 0; }
  // Closes now and reports whether the close succeeded (a write error can surface here).
  bool close() noexcept {
    int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

int open_retrying(int dir, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The store's folder: a real directory (not a link), owned by us, without group or other access.
Fd open_folder(const std::filesystem::path& folder) {
  Fd dir(open_retrying(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (!dir.ok()) return dir;
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    return Fd();
  }
  return dir;
}

bool write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool fsync_retrying(int fd) {
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

// A fresh name for the temporary file of an add; it never has the 64-digit form of an item.
std::string temporary_name() {
  std::array<std::uint8_t, 12> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) return {};
  return ".add-" + base::hex::encode(random) + ".tmp";
}

}  // namespace

std::string FileKeychain::item_file_name(std::string_view service, std::string_view account) {
  std::array<std::uint8_t, 8> length{};
  auto n = static_cast<std::uint64_t>(service.size());
  for (int i = 7; i >= 0; --i) {
    length[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n);
    n >>= 8;
  }
  std::array<std::uint8_t, 32> digest{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, length.data(), length.size()) == 1 &&
            EVP_DigestUpdate(ctx, service.data(), service.size()) == 1 &&
            EVP_DigestUpdate(ctx, account.data(), account.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, digest.data(), nullptr) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};
  return base::hex::encode(digest);
}

std::expected<CopyResult, std::string> FileKeychain::copy_generic_password(
    std::string_view service, std::string_view account) {
  if (auto named = check_item_name(service, account); !named) return std::unexpected(named.error());
  CopyResult result;
  result.status = kIoError;
  std::string name = item_file_name(service, account);
  Fd dir = open_folder(folder_);
  if (name.empty() || !dir.ok()) return result;

  Fd file(open_retrying(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  if (!file.ok()) {
    if (errno == ENOENT) result.status = kItemNotFound;
    return result;
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    return result;
  }
  // Read at most the limit plus one byte so that an oversized item is noticed, not truncated.
  base::SecretBytes data(kMaxItemBytes + 1);
  std::size_t filled = 0;
  while (filled < data.size()) {
    ssize_t n = ::read(file.get(), data.data() + filled, data.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return result;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > kMaxItemBytes) return result;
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
  std::string temp = temporary_name();
  Fd dir = open_folder(folder_);
  if (name.empty() || temp.empty() || !dir.ok()) return kIoError;

  Fd file(open_retrying(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  if (!file.ok()) return kIoError;
  // The mode must not depend on the umask.
  bool written =
      ::fchmod(file.get(), 0600) == 0 && write_all(file.get(), data) && fsync_retrying(file.get());
  written = file.close() && written;
  if (!written) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return kIoError;
  }
  // link() never replaces an existing name: exactly one racing creator wins.
  int linked = ::linkat(dir.get(), temp.c_str(), dir.get(), name.c_str(), 0);
  int link_error = errno;
  ::unlinkat(dir.get(), temp.c_str(), 0);
  if (linked != 0) return link_error == EEXIST ? kDuplicateItem : kIoError;
  // The item is complete on disk once the folder's entry is; a failed sync is reported, but the
  // item stays: it holds whole data and a later lookup finds it.
  return fsync_retrying(dir.get()) ? kSuccess : kIoError;
}

std::expected<Status, std::string> FileKeychain::delete_generic_password(std::string_view service,
                                                                         std::string_view account) {
  if (auto named = check_item_name(service, account); !named) return std::unexpected(named.error());
  std::string name = item_file_name(service, account);
  Fd dir = open_folder(folder_);
  if (name.empty() || !dir.ok()) return kIoError;
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0)
    return errno == ENOENT ? kItemNotFound : kIoError;
  return fsync_retrying(dir.get()) ? kSuccess : kIoError;
}

}  // namespace kesu::platform::keychain
