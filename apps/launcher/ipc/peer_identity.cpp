#include "launcher/ipc/peer_identity.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "base/os_error.h"
#include "base/sha256.h"
#include "base/text.h"
#include "launcher/files/private_files.h"

namespace kesu::launcher {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPathLimit = 4096;
constexpr std::size_t kReadChunk = 65536;

std::optional<fs::path> canonical(const char* path) {
  char* real = ::realpath(path, nullptr);
  if (real == nullptr) return std::nullopt;
  fs::path out(real);
  std::free(real);
  return out;
}

// The executable of /proc/PID/exe (or /proc/self/exe), checked to be the file the process runs.
std::optional<fs::path> executable_of(const std::string& proc_link) {
  char buffer[kPathLimit + 1];
  const ssize_t n = ::readlink(proc_link.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) > kPathLimit) return std::nullopt;
  const std::string_view text(buffer, static_cast<std::size_t>(n));
  if (!base::text::is_valid_utf8(text) || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  auto path = canonical(std::string(text).c_str());
  if (!path) return std::nullopt;
  // A deleted or replaced executable: the name now leads elsewhere (or nowhere).
  struct stat running {};
  struct stat named {};
  if (::stat(proc_link.c_str(), &running) != 0 || ::stat(path->c_str(), &named) != 0 ||
      running.st_dev != named.st_dev || running.st_ino != named.st_ino) {
    return std::nullopt;
  }
  return path;
}

using CacheKey = std::tuple<std::string, dev_t, ino_t, off_t, std::int64_t, std::int64_t,
                            std::int64_t, std::int64_t>;

std::mutex cache_mutex;
std::map<CacheKey, std::string>& cache() {
  static std::map<CacheKey, std::string> entries;
  return entries;
}

std::expected<std::string, std::string> hash_file(const fs::path& path) {
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.ok()) return std::unexpected("read_binary:" + base::os_error_text(errno));
  base::sha256::Hasher hasher;
  std::vector<std::uint8_t> buffer(kReadChunk);
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("read_binary:" + base::os_error_text(errno));
    if (n == 0) break;
    hasher.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
  }
  auto digest = hasher.finish();
  if (!digest) return std::unexpected("read_binary:" + digest.error());
  return hex_lower_32(*digest);
}

// The path's components that count: no empty ones, no ".".
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

}  // namespace

std::optional<PeerCredentials> peer_credentials(int socket) {
  struct ucred cred {};
  socklen_t length = sizeof cred;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) {
    return std::nullopt;
  }
  return PeerCredentials{.uid = cred.uid, .pid = cred.pid};
}

std::optional<fs::path> peer_executable_path(pid_t pid) {
  if (pid < 1) return std::nullopt;
  return executable_of("/proc/" + std::to_string(pid) + "/exe");
}

std::optional<fs::path> own_executable_path() {
  return executable_of("/proc/self/exe");
}

std::expected<ShellIdentity, std::string> executable_identity(const fs::path& executable) {
  char* real = ::realpath(executable.c_str(), nullptr);
  if (real == nullptr) return std::unexpected("canonicalize_binary:" + base::os_error_text(errno));
  const fs::path path(real);
  std::free(real);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return std::unexpected("stat_binary:" + base::os_error_text(errno));
  }
  const CacheKey key{path.native(),       info.st_dev,         info.st_ino,
                     info.st_size,        info.st_mtim.tv_sec, info.st_mtim.tv_nsec,
                     info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
  {
    std::lock_guard lock(cache_mutex);
    if (auto it = cache().find(key); it != cache().end()) return ShellIdentity{path, it->second};
  }
  auto digest = hash_file(path);
  if (!digest) return std::unexpected(std::move(digest.error()));
  {
    std::lock_guard lock(cache_mutex);
    cache()[key] = *digest;
  }
  return ShellIdentity{path, std::move(*digest)};
}

bool same_path(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (a.empty() || b.empty() || (a.front() == '/') != (b.front() == '/')) return false;
  return components(a) == components(b);
}

std::optional<WakePipe> new_wake_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
  return WakePipe{base::UniqueFd(ends[0]), base::UniqueFd(ends[1])};
}

}  // namespace kesu::launcher
