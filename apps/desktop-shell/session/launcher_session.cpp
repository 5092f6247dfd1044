#include "desktop-shell/session/launcher_session.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "base/sha256.h"
#include "base/text.h"

namespace kesu::desktop_shell::session {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOwnerUnavailable = "session_owner_unavailable";
constexpr std::string_view kParentMismatch = "session_parent_mismatch";
constexpr std::size_t kChunkBytes = 65536;

struct Stamp {
  dev_t device;
  mode_t mode;
  nlink_t links;
  ino_t inode;
  off_t size;
  time_t mtime_sec;
  long mtime_nsec;
  bool operator==(const Stamp&) const = default;
};

struct Entry {
  std::string path;
  Stamp stamp;
  ExecutableFingerprint digest;
};

// The fingerprint table keeps only the entry added last.
std::mutex table_mutex;
std::optional<Entry> table;

std::unexpected<std::string> failure(std::string_view code) {
  return std::unexpected(std::string(code));
}

std::optional<std::string> real_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_exact(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The executable of a process: /proc/PID/exe, resolved; none when the file is gone (the kernel
// marks a replaced or removed executable " (deleted)") or the link cannot be read.
std::optional<std::string> process_executable(pid_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buffer[4096];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
  const std::string path(buffer, static_cast<std::size_t>(n));
  if (path.ends_with(" (deleted)") || !base::text::is_valid_utf8(path)) return std::nullopt;
  return real_path(path);
}

}  // namespace

std::expected<ExecutableFingerprint, std::string> executable_fingerprint(const fs::path& path) {
  const auto real = real_path(path.native());
  if (!real) return failure(kParentMismatch);
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0) return failure(kParentMismatch);
  const Stamp stamp{st.st_dev,  st.st_mode,        st.st_nlink,       st.st_ino,
                    st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  const bool stamp_valid = st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1'000'000'000;
  if (stamp_valid) {
    std::lock_guard lock(table_mutex);
    if (table && table->path == *real && table->stamp == stamp) return table->digest;
  }
  base::UniqueFd file(::open(real->c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.ok()) return failure(kParentMismatch);
  base::sha256::Hasher hasher;
  std::vector<std::uint8_t> chunk(kChunkBytes);
  for (;;) {
    const ssize_t n = ::read(file.get(), chunk.data(), chunk.size());
    // A signal that interrupts the read is no sign of a foreign launcher: read again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(kParentMismatch);
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(n)));
  }
  auto digest = hasher.finish();
  if (!digest) return failure(kParentMismatch);
  if (stamp_valid) {
    std::lock_guard lock(table_mutex);
    table = Entry{*real, stamp, *digest};
  }
  return *digest;
}

std::expected<base::UniqueFd, std::string> session_connect(const LauncherSession& session) {
  const uid_t euid = ::geteuid();
  const fs::path& socket_path = session.socket_path;
  const fs::path folder = socket_path.parent_path();
  if (!socket_path.has_filename() || folder.empty()) return failure(kOwnerUnavailable);

  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return failure(kOwnerUnavailable);
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 0777) != 0700 || st.st_uid != euid) {
    return failure(kParentMismatch);
  }
  if (::lstat(socket_path.c_str(), &st) != 0) return failure(kOwnerUnavailable);
  if (S_ISLNK(st.st_mode) || (st.st_mode & 0777) != 0600 || st.st_uid != euid) {
    return failure(kParentMismatch);
  }

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.native().size() >= sizeof address.sun_path) return failure(kOwnerUnavailable);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return failure(kOwnerUnavailable);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return failure(kOwnerUnavailable);

  const timeval write_limit{10, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &write_limit, sizeof write_limit);

  ucred peer{};
  socklen_t peer_size = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 || peer.pid < 1 ||
      peer.pid != ::getppid()) {
    return failure(kParentMismatch);
  }
  const auto executable = process_executable(peer.pid);
  if (!executable || *executable != session.launcher_path.native()) {
    return failure(kParentMismatch);
  }
  const auto fingerprint = executable_fingerprint(*executable);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  if (*fingerprint != session.launcher_fingerprint) return failure(kParentMismatch);
  return fd;
}

bool send_frame(int fd, std::string_view bytes) {
  const auto size = static_cast<std::uint32_t>(bytes.size());
  const char header[4] = {static_cast<char>(size & 0xff), static_cast<char>((size >> 8) & 0xff),
                          static_cast<char>((size >> 16) & 0xff),
                          static_cast<char>((size >> 24) & 0xff)};
  return write_all(fd, header, 4) && write_all(fd, bytes.data(), bytes.size());
}

std::expected<base::SecretBytes, std::string> read_frame(int fd, std::size_t min, std::size_t max) {
  std::uint8_t length[4];
  if (!read_exact(fd, length, 4)) return failure(kOwnerUnavailable);
  const std::uint32_t announced = std::uint32_t{length[0]} | std::uint32_t{length[1]} << 8 |
                                  std::uint32_t{length[2]} << 16 | std::uint32_t{length[3]} << 24;
  if (announced < min || announced > max) return failure("invalid_session_reply");
  base::SecretBytes bytes(announced);
  if (!read_exact(fd, bytes.data(), bytes.size())) return failure(kOwnerUnavailable);
  return bytes;
}

std::expected<nlohmann::json, std::string> client_request(const SessionClient& client,
                                                          const nlohmann::json& request) {
  if (!client.connect) return failure(kOwnerUnavailable);
  auto connection = client.connect();
  if (!connection) return std::unexpected(connection.error());
  const int fd = connection->get();

  // The request holds the nonce: its text is wiped once it is sent.
  std::string text;
  try {
    text = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return failure("invalid_session_request");
  }
  const bool sent = send_frame(fd, text);
  OPENSSL_cleanse(text.data(), text.size());
  if (!sent) return failure(kOwnerUnavailable);

  // Replies may carry tokens: the buffer is wiped when released.
  auto reply = read_frame(fd, kMinReplyBytes, kMaxReplyBytes);
  if (!reply) return std::unexpected(reply.error());
  auto value = nlohmann::json::parse(reply->view(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return failure("invalid_session_reply");
  return value;
}

SessionClient session_client(const LauncherSession& session) {
  return {.connect = [session] { return session_connect(session); }, .nonce = session.nonce};
}

std::expected<nlohmann::json, std::string> session_request(const LauncherSession& session,
                                                           const nlohmann::json& request) {
  return client_request(session_client(session), request);
}

bool operation_requires_consent(std::string_view operation) {
  return operation == "authorize_device" || operation == "enroll";
}

}  // namespace kesu::desktop_shell::session
