#include "launcher/ipc/reopen_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/fd.h"
#include "base/os_error.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "launcher/files/private_files.h"
#include "launcher/ipc/peer_identity.h"

namespace kesu::launcher {
namespace {

namespace fs = std::filesystem;
using base::UniqueFd;

constexpr std::string_view kActivateChat = "activate_chat";
constexpr std::string_view kInstallRequest = "install_request";
constexpr int kPollMillis = 500;
constexpr std::size_t kRequestLimit = 64;

struct ServerRecord {
  UniqueFd listener;
  fs::path socket_path;
  std::shared_ptr<std::atomic<bool>> stop;
  ReopenHandlers handlers;
  ReopenPeers peers;
  std::promise<void> ended;
  std::shared_ptr<ReopenAnswers> answers = std::make_shared<ReopenAnswers>();
};

// The address of a socket path; none when it does not fit.
std::optional<sockaddr_un> address_of(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.data(), text.size());
  return address;
}

void set_timeouts(int fd, int receive_seconds, int send_seconds) {
  const timeval receive{.tv_sec = receive_seconds, .tv_usec = 0};
  const timeval send{.tv_sec = send_seconds, .tv_usec = 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
}

// One receive of at most `limit` bytes (an interrupted one is retried); none on failure.
std::optional<std::string> receive_once(int fd, std::size_t limit) {
  std::string buffer(limit, '\0');
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }
}

// Whether the peer may ask for an install: named "VaxoUpdateWorker" and a byte copy of the
// launcher.
bool install_sender_qualifies(const PeerCredentials& cred, const ReopenPeers& peers) {
  if (cred.pid < 1 || !peers.worker_sha256) return false;
  const auto exe = peer_executable_path(cred.pid);
  if (!exe) return false;
  const std::string name = exe->filename().native();
  if (!base::text::is_valid_utf8(name) || name != kUpdateWorkerName) return false;
  const auto identity = executable_identity(*exe);
  return identity && identity->sha256 == *peers.worker_sha256;
}

bool activate_sender_qualifies(const PeerCredentials& cred, const ReopenPeers& peers) {
  if (!peers.activate_requester || cred.pid < 1) return false;
  const auto exe = peer_executable_path(cred.pid);
  return exe && same_path(exe->native(), peers.activate_requester->native());
}

void answer_install(std::function<bool()> handler, UniqueFd connection,
                    std::shared_ptr<ReopenAnswers> answers) {
  const bool closed = handler ? handler() : false;
  (void)base::send_all(connection.get(), closed ? "closed" : "refused");
  connection.close();
  answers->finish();
}

// One accepted connection, on the accept thread.
void serve_connection(ServerRecord& server, UniqueFd connection) {
  const int fd = connection.get();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  set_timeouts(fd, 2, 2);
  const auto cred = peer_credentials(fd);
  if (!cred || cred->uid != ::geteuid()) return;
  const auto request = receive_once(fd, kRequestLimit);
  if (!request) return;
  if (*request == kInstallRequest) {
    if (!install_sender_qualifies(*cred, server.peers)) {
      (void)base::send_all(fd, "refused");
      return;
    }
    server.answers->begin();
    try {
      std::thread(answer_install, server.handlers.install_request, std::move(connection),
                  server.answers)
          .detach();
    } catch (const std::system_error&) {
      server.answers->finish();
      // No thread for the answer: the connection closes unanswered, the worker reads a refusal.
    }
    return;
  }
  if (*request == kActivateChat) {
    if (!activate_sender_qualifies(*cred, server.peers)) return;
    if (server.handlers.activate_chat) server.handlers.activate_chat();
    (void)base::send_all(fd, "ok");
  }
}

void accept_loop(std::shared_ptr<ServerRecord> server) {
  base::set_current_thread_name("vaxo-reopen");
  while (!server->stop->load()) {
    pollfd poll_fd{.fd = server->listener.get(), .events = POLLIN, .revents = 0};
    const int ready = ::poll(&poll_fd, 1, kPollMillis);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    while (!server->stop->load()) {
      UniqueFd connection(::accept4(server->listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection.ok()) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) server->stop->store(true);
        break;
      }
      serve_connection(*server, std::move(connection));
    }
  }
  (void)::unlink(server->socket_path.c_str());
  server->listener = UniqueFd();
  server->ended.set_value();
}

// A connected socket to "reopen.sock" whose listener runs as this user; none otherwise.
std::optional<UniqueFd> connect_reopen(const fs::path& socket_path) {
  const auto address = address_of(socket_path);
  if (!address) return std::nullopt;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return std::nullopt;
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  const auto cred = peer_credentials(fd.get());
  if (!cred || cred->uid != ::geteuid()) return std::nullopt;
  return fd;
}

}  // namespace

std::expected<ReopenServer, std::string> start_reopen_server(const fs::path& runtime_dir,
                                                             ReopenHandlers handlers) {
  ReopenPeers peers;
  peers.activate_requester = own_executable_path();
  if (peers.activate_requester) {
    if (auto identity = executable_identity(*peers.activate_requester)) {
      peers.worker_sha256 = identity->sha256;
    }
  }
  return start_reopen_server(runtime_dir, std::move(handlers), std::move(peers));
}

std::expected<ReopenServer, std::string> start_reopen_server(const fs::path& runtime_dir,
                                                             ReopenHandlers handlers,
                                                             ReopenPeers peers) {
  if (auto ok = ensure_owned_private_dir(runtime_dir); !ok) return std::unexpected(ok.error());
  const fs::path socket_path = runtime_dir / kReopenSocketName;
  if (auto ok = refuse_symlink(socket_path); !ok) return std::unexpected(ok.error());
  (void)::unlink(socket_path.c_str());

  const auto address = address_of(socket_path);
  if (!address) return std::unexpected("reopen_bind:" + base::os_error_text(ENAMETOOLONG));
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.ok()) return std::unexpected("reopen_bind:" + base::os_error_text(errno));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    return std::unexpected("reopen_bind:" + base::os_error_text(errno));
  }
  int rc;
  do {
    rc = ::chmod(socket_path.c_str(), 0600);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected("reopen_chmod:" + base::os_error_text(errno));
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK);

  auto server = std::make_shared<ServerRecord>();
  server->listener = std::move(listener);
  server->socket_path = socket_path;
  server->stop = std::make_shared<std::atomic<bool>>(false);
  server->handlers = std::move(handlers);
  server->peers = std::move(peers);
  std::shared_future<void> ended = server->ended.get_future().share();
  auto stop = server->stop;
  try {
    std::thread(accept_loop, server).detach();
  } catch (const std::system_error& e) {
    (void)::unlink(socket_path.c_str());
    return std::unexpected("reopen_thread:" + base::os_error_text(e.code().value()));
  }
  return ReopenServer(std::move(stop), std::move(ended), server->answers);
}

bool send_activate_chat(const fs::path& runtime_dir) {
  auto fd = connect_reopen(runtime_dir / kReopenSocketName);
  if (!fd) return false;
  set_timeouts(fd->get(), 2, 2);
  if (!base::send_all(fd->get(), kActivateChat)) return false;
  const auto answer = receive_once(fd->get(), 8);
  return answer && *answer == "ok";
}

std::expected<void, std::string> request_install_close(const fs::path& runtime_dir) {
  const fs::path socket_path = runtime_dir / kReopenSocketName;
  struct stat info {};
  if (::lstat(socket_path.c_str(), &info) != 0 && errno == ENOENT) return {};
  auto fd = connect_reopen(socket_path);
  if (!fd) return std::unexpected(std::string(kInstallRefusedReason));
  set_timeouts(fd->get(), 60, 5);
  if (!base::send_all(fd->get(), kInstallRequest)) {
    return std::unexpected(std::string(kInstallRefusedReason));
  }
  const auto answer = receive_once(fd->get(), 16);
  if (answer && *answer == "closed") return {};
  return std::unexpected(std::string(kInstallRefusedReason));
}

void ReopenAnswers::begin() {
  std::lock_guard lock(mutex_);
  ++pending_;
}

void ReopenAnswers::finish() {
  std::lock_guard lock(mutex_);
  --pending_;
  sent_.notify_all();
}

void ReopenAnswers::wait() {
  std::unique_lock lock(mutex_);
  sent_.wait(lock, [this] { return pending_ == 0; });
}

}  // namespace kesu::launcher
