#include "launcher/ipc/session_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/base64.h"
#include "base/hex.h"
#include "base/os_error.h"
#include "launcher/files/private_files.h"
#include "launcher/ipc/peer_identity.h"
#include "launcher/login/browser_login.h"

namespace kesu::launcher {
namespace {

namespace fs = std::filesystem;
using base::UniqueFd;

constexpr int kPollMillis = 500;
constexpr int kRequestSeconds = 10;
constexpr int kEventSendSeconds = 2;
constexpr std::size_t kSocketPathLimit = 100;

bool random_fill(std::span<std::uint8_t> bytes) {
  return ::getentropy(bytes.data(), bytes.size()) == 0;
}

void set_timeout(int fd, int option, int seconds) {
  const timeval limit{.tv_sec = seconds, .tv_usec = 0};
  (void)::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit);
}

// Exactly `size` bytes, or false (a failure, a time limit or an early end of the stream).
bool receive_exactly(int fd, char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void send_status(int fd, std::string_view status) {
  Document reply = Document::object();
  reply["status"] = std::string(status);
  if (auto frame = encode_session_frame(reply)) (void)base::send_all(fd, frame->view());
}

}  // namespace

std::expected<std::shared_ptr<SessionServer>, std::string> start_session_server(
    const fs::path& runtime_dir, const fs::path& shell_executable, SessionDispatch dispatch,
    std::shared_ptr<SessionSubscribers> subscribers) {
  if (auto ok = ensure_owned_private_dir(runtime_dir); !ok) return std::unexpected(ok.error());
  std::error_code error;
  const fs::path canonical = fs::canonical(shell_executable, error);
  if (error) return std::unexpected("shell_canonicalize:" + error.message());
  auto identity = executable_identity(canonical);
  if (!identity) return std::unexpected(std::move(identity.error()));

  std::array<std::uint8_t, 16> name_bytes{};
  if (!random_fill(name_bytes)) return std::unexpected("entropy_unavailable");
  const fs::path socket_path =
      runtime_dir / ("VaxoSession-" + base::hex::encode(name_bytes) + ".sock");
  if (socket_path.native().size() > kSocketPathLimit) {
    return std::unexpected("session_socket_path_too_long");
  }
  if (auto ok = refuse_symlink(socket_path); !ok) return std::unexpected(ok.error());
  (void)::unlink(socket_path.c_str());

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.ok()) return std::unexpected("uds_bind_failed:" + base::os_error_text(errno));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    return std::unexpected("uds_bind_failed:" + base::os_error_text(errno));
  }
  if (::chmod(socket_path.c_str(), 0600) != 0) {
    const int err = errno;
    listener.close();
    (void)::unlink(socket_path.c_str());
    return std::unexpected("uds_chmod_failed:" + base::os_error_text(err));
  }
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK);

  std::optional<WakePipe> wake = new_wake_pipe();
  base::SecretBytes nonce_bytes(32);
  if (!random_fill(nonce_bytes.span())) {
    (void)::unlink(socket_path.c_str());
    return std::unexpected("entropy_unavailable");
  }

  std::shared_ptr<SessionServer> server(new SessionServer());
  server->socket_path_ = socket_path;
  server->shell_path_ = identity->path;
  server->shell_digest_ = identity->sha256;
  std::string nonce_text = base::base64::encode_standard(nonce_bytes.span());
  server->nonce_ = base::SecretString::from(nonce_text);
  base::secure_wipe(nonce_text.data(), nonce_text.size());
  server->dispatch_ = std::move(dispatch);
  server->subscribers_ = std::move(subscribers);
  server->listener_ = std::move(listener);
  if (wake) {
    server->wake_read_ = std::move(wake->read);
    server->wake_write_ = std::move(wake->write);
  }
  try {
    std::thread([server] { server->accept_loop(); }).detach();
  } catch (const std::system_error& error) {
    (void)::unlink(socket_path.c_str());
    return std::unexpected("accept_thread_failed:" + std::string(error.what()));
  }
  return server;
}

SessionServer::~SessionServer() {
  stop();
}

void SessionServer::set_expected_shell_pid(pid_t pid) {
  std::lock_guard lock(mutex_);
  expected_pid_ = pid;
}

void SessionServer::start_expected_shell(const std::function<std::optional<pid_t>()>& spawn) {
  std::lock_guard lock(mutex_);
  if (const auto pid = spawn()) {
    // A browser login started for the shell that went must not finish for the new one.
    cancel_native_login();
    expected_pid_ = *pid;
  }
}

void SessionServer::stop() {
  if (stop_.exchange(true)) return;
  {
    std::lock_guard lock(mutex_);
    if (wake_write_.ok()) (void)base::write_all(wake_write_.get(), "x");
  }
  cancel_native_login();
  (void)::unlink(socket_path_.c_str());
  std::lock_guard lock(mutex_);
  wake_write_.close();
}

void SessionServer::accept_loop() {
  while (!stop_.load()) {
    std::array<pollfd, 2> watched{pollfd{listener_.get(), POLLIN, 0},
                                  pollfd{wake_read_.get(), POLLIN, 0}};
    const nfds_t count = wake_read_.ok() ? 2 : 1;
    const int ready = ::poll(watched.data(), count, kPollMillis);
    if (ready < 0) {
      if (errno == EINTR) continue;
      if (stop_.load()) break;
      ::usleep(100'000);
      continue;
    }
    if (ready == 0) continue;
    if (count == 2 && watched[1].revents != 0) {
      char drained[64];
      while (::read(wake_read_.get(), drained, sizeof drained) > 0) {
      }
      if (stop_.load()) break;
    }
    if (watched[0].revents == 0) continue;
    while (!stop_.load()) {
      UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection.ok()) {
        if (errno == EINTR) continue;
        break;  // would block, or a failure: back to polling
      }
      try {
        std::thread([self = shared_from_this(), c = std::move(connection)]() mutable {
          self->serve(std::move(c));
        }).detach();
      } catch (const std::system_error&) {
        // No thread for it: the connection closes unanswered.
      }
    }
  }
  wake_read_.close();
  listener_.close();
}

bool SessionServer::peer_admitted(int connection) const {
  const auto cred = peer_credentials(connection);
  if (!cred || cred->uid != ::geteuid() || cred->pid < 1) return false;
  {
    std::lock_guard lock(mutex_);
    if (!expected_pid_ || *expected_pid_ != cred->pid) return false;
  }
  const auto exe = peer_executable_path(cred->pid);
  if (!exe || !same_path(exe->native(), shell_path_.native())) return false;
  const auto identity = executable_identity(*exe);
  return identity && identity->sha256 == shell_digest_;
}

void SessionServer::serve(UniqueFd connection) {
  const int fd = connection.get();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  set_timeout(fd, SO_RCVTIMEO, kRequestSeconds);
  set_timeout(fd, SO_SNDTIMEO, kRequestSeconds);
  if (!peer_admitted(fd)) {
    send_status(fd, "refused");
    return;
  }
  unsigned char prefix[4];
  if (!receive_exactly(fd, reinterpret_cast<char*>(prefix), sizeof prefix)) return;
  const std::uint32_t length = std::uint32_t{prefix[0]} | std::uint32_t{prefix[1]} << 8 |
                               std::uint32_t{prefix[2]} << 16 | std::uint32_t{prefix[3]} << 24;
  if (length == 0 || length > kSessionRequestLimit) return;
  base::SecretBytes body(length);
  if (!receive_exactly(fd, reinterpret_cast<char*>(body.data()), length)) return;

  const auto request = check_session_request(body.view(), nonce_.view());
  body.clear();
  if (!request) {
    send_status(fd, "refused");
    return;
  }
  if (request->operation == "subscribe_events") {
    set_timeout(fd, SO_RCVTIMEO, 0);
    set_timeout(fd, SO_SNDTIMEO, kEventSendSeconds);
    Document ready = Document::object();
    ready["status"] = "ready";
    const auto frame = encode_session_frame(ready);
    if (frame && base::send_all(fd, frame->view()))
      subscribers_->register_subscriber(std::move(connection));
    return;
  }
  const Document reply = dispatch_(*request);
  // The frame is wiped when released: replies may carry tokens.
  if (auto frame = encode_session_frame(reply)) (void)base::send_all(fd, frame->view());
}

}  // namespace kesu::launcher
