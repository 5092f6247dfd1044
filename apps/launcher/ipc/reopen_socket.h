// The reopen socket: "reopen.sock" in the runtime folder, through which a second launcher asks
// the running one to show the chat ("activate_chat") and the update worker asks it to close its
// children before an install ("install_request"). Each connection carries one raw word (no
// length, no line end) and gets at most one raw word back: "ok" to "activate_chat", "closed" or
// "refused" to "install_request"; a request that is not accepted is closed unanswered.
//
//   auto server = start_reopen_server(paths.runtime_dir,
//                                     {.activate_chat = [] { show_chat(); },
//                                      .install_request = [] { return quit_for_install(); }});
//   ...
//   server->stop();                                   // the socket file goes within 500 ms
//
//   if (send_activate_chat(paths.runtime_dir)) ...    // a second instance
//   auto closed = request_install_close(paths.runtime_dir);   // the update worker
//
// Peers must run as the launcher's effective user (SO_PEERCRED). "activate_chat" is taken only
// from a process running the launcher's own executable (compared component by component); when
// that path cannot be determined, from nobody. "install_request" is taken only from a process
// whose executable file is named "VaxoUpdateWorker" and whose content has the SHA-256 of the
// launcher's own executable (the update worker is a byte copy of it): a name alone would let any
// program of the user make the launcher stop both children.
//
// The accept thread handles one connection at a time and runs the activate handler itself;
// every accepted install request is answered on its own detached thread, so a long install
// handler does not hold up "activate_chat". Handlers hand user-interface work to the main
// thread themselves.
#pragma once

#include <atomic>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kesu::launcher {

inline constexpr std::string_view kReopenSocketName = "reopen.sock";
inline constexpr std::string_view kUpdateWorkerName = "VaxoUpdateWorker";
inline constexpr std::string_view kInstallRefusedReason = "update_client_shutdown_refused";

struct ReopenHandlers {
  std::function<void()> activate_chat;
  // True when the shell and the device agent have stopped for the install.
  std::function<bool()> install_request;
};

// Whom the server admits: the launcher's own executable for "activate_chat" and its digest for
// "install_request"; none admits nobody.
struct ReopenPeers {
  std::optional<std::filesystem::path> activate_requester;
  std::optional<std::string> worker_sha256;
};

// The install answers still to be sent.
class ReopenAnswers {
 public:
  void begin();
  void finish();
  // Until every answer begun has been sent (or failed).
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable sent_;
  int pending_ = 0;
};

class ReopenServer {
 public:
  ReopenServer(std::shared_ptr<std::atomic<bool>> stop, std::shared_future<void> ended,
               std::shared_ptr<ReopenAnswers> answers)
      : stop_(std::move(stop)), ended_(std::move(ended)), answers_(std::move(answers)) {}
  // Asks the accept thread to end; it notices within about 500 ms and removes the socket file.
  void stop() { stop_->store(true); }
  // Waits until the accept thread has ended and removed the socket file, and every install
  // request accepted has had its answer (the process may end right after an install answer was
  // decided: the worker must still read it).
  void wait() const {
    ended_.wait();
    answers_->wait();
  }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_future<void> ended_;
  std::shared_ptr<ReopenAnswers> answers_;
};

// Makes the runtime folder a private folder of the user (its errors are handed on), refuses a
// symbolic link at the socket path, removes an old socket file, binds and listens there
// ("reopen_bind:" + the system error), sets mode 0600 ("reopen_chmod:" + the system error) and
// starts the accept thread. The admitted peers are taken from the launcher's own executable.
[[nodiscard]] std::expected<ReopenServer, std::string> start_reopen_server(
    const std::filesystem::path& runtime_dir, ReopenHandlers handlers);
// The same with the admitted peers given.
[[nodiscard]] std::expected<ReopenServer, std::string> start_reopen_server(
    const std::filesystem::path& runtime_dir, ReopenHandlers handlers, ReopenPeers peers);

// True when a launcher of this user answered "ok" within the 2-second limits.
[[nodiscard]] bool send_activate_chat(const std::filesystem::path& runtime_dir);

// Success when no socket file exists (no launcher runs) or the running launcher answered
// "closed"; every other outcome is "update_client_shutdown_refused".
[[nodiscard]] std::expected<void, std::string> request_install_close(
    const std::filesystem::path& runtime_dir);

}  // namespace kesu::launcher
