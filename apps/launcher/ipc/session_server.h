// The session socket: the private Unix stream socket over which the desktop shell the launcher
// started asks its session questions. Each connection carries one request and one reply, or
// subscribes and then receives event frames. The server admits only the shell it started: the
// peer's user, process id, executable path and the executable's SHA-256 are checked before
// anything is read, and every request carries the per-run nonce only the shell was given.
//
//   auto server = start_session_server(paths.runtime_dir, shell_exe, dispatch, subscribers);
//   if (!server) run_without_server(server.error());  // "uds_bind_failed:...", ...
//   env("KESU_SESSION_SOCK", (*server)->socket_path()); env("KESU_SESSION_NONCE", ...);
//   (*server)->set_expected_shell_pid(shell_pid);
//   (*server)->stop();                                 // at quit: no more connections
//
// The socket is "VaxoSession-" + 32 random hexadecimal digits + ".sock" in the runtime folder,
// mode 0600. A connection has 10 seconds to send its request; reply frames are wiped after the
// send.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/fd.h"
#include "launcher/files/document.h"
#include "launcher/ipc/session_frames.h"

namespace kesu::launcher {

// Runs one checked request other than "subscribe_events" (dispatch_session_request in the
// launcher).
using SessionDispatch = std::function<Document(const SessionRequest&)>;

class SessionServer : public std::enable_shared_from_this<SessionServer> {
 public:
  ~SessionServer();
  SessionServer(const SessionServer&) = delete;
  SessionServer& operator=(const SessionServer&) = delete;

  [[nodiscard]] const std::filesystem::path& socket_path() const noexcept { return socket_path_; }
  [[nodiscard]] std::string_view nonce() const noexcept { return nonce_.view(); }
  [[nodiscard]] const std::filesystem::path& shell_path() const noexcept { return shell_path_; }
  [[nodiscard]] const std::string& shell_digest() const noexcept { return shell_digest_; }

  // The shell the next requests must come from (the last one started).
  void set_expected_shell_pid(pid_t pid);

  // Starts the shell while holding the expected pid's lock and makes the new process the
  // expected shell before releasing it, so a shell that connects at once is not refused: its
  // peer check waits for the lock. `spawn` gives the new pid or none when nothing started.
  void start_expected_shell(const std::function<std::optional<pid_t>()>& spawn);

  // Ends the accept loop, cancels a browser login in progress and removes the socket file.
  // Connections already accepted finish. Idempotent.
  void stop();

 private:
  friend std::expected<std::shared_ptr<SessionServer>, std::string> start_session_server(
      const std::filesystem::path&, const std::filesystem::path&, SessionDispatch,
      std::shared_ptr<SessionSubscribers>);
  SessionServer() = default;

  void accept_loop();
  void serve(base::UniqueFd connection);
  [[nodiscard]] bool peer_admitted(int connection) const;

  std::filesystem::path socket_path_;
  std::filesystem::path shell_path_;
  std::string shell_digest_;
  base::SecretString nonce_;
  SessionDispatch dispatch_;
  std::shared_ptr<SessionSubscribers> subscribers_;
  base::UniqueFd listener_;
  base::UniqueFd wake_read_;

  mutable std::mutex mutex_;  // the expected pid and the wake pipe's write end
  std::optional<pid_t> expected_pid_;
  base::UniqueFd wake_write_;
  std::atomic<bool> stop_{false};
};

// Codes: ensure_owned_private_dir's, "shell_canonicalize:" + error, executable_identity's,
// "entropy_unavailable", "session_socket_path_too_long" (101 bytes or more), "symlink_refused:"
// + path, "uds_bind_failed:" + error, "uds_chmod_failed:" + error.
[[nodiscard]] std::expected<std::shared_ptr<SessionServer>, std::string> start_session_server(
    const std::filesystem::path& runtime_dir, const std::filesystem::path& shell_executable,
    SessionDispatch dispatch, std::shared_ptr<SessionSubscribers> subscribers);

}  // namespace kesu::launcher
