// How the launcher's interactive life ends: the menu's stop and quit thread, the update worker's
// install request (quit_for_install), the application's termination and the teardown when its
// event loop returns. The agent is always stopped first and waited for; the shell only after it.
//
//   auto termination = std::make_shared<Termination>();
//   termination->set_session_server(server);  termination->set_reopen_server(std::move(reopen));
//   QuitControl quit{supervisor, busy, [termination] { termination->post(); }};
//   start_stop_worker(quit, /*quit=*/true, refresh_menu);  // the menu, busy already set
//   bool closed = quit_for_install(quit);                   // the reopen server's handler
//   quit_on_signals(quit, refresh_menu);                    // Ctrl-C, kill, a closed terminal
//
// The busy flag is the only guard between them: set by the menu before its thread starts, and
// exchanged by quit_for_install, which refuses while it was set. A quit on its way out leaves
// it set; every refusal clears it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "launcher/ipc/reopen_socket.h"
#include "launcher/ipc/session_server.h"
#include "launcher/supervisor/supervisor.h"

namespace kesu::launcher {

struct QuitControl {
  std::shared_ptr<Supervisor> supervisor;
  std::shared_ptr<std::atomic<bool>> busy;
  // Posts terminate_application to the main queue.
  std::function<void()> terminate;
};

// Whether the agent's strict stop lets an install go on: ended, not forced, and either the
// update-required flag was set or it exited with 0.
[[nodiscard]] bool agent_stop_allows_install(const ChildOutcome& agent, bool update_required);
// Whether the shell's stop lets it go on: ended by itself with 0, not forced (a shell ended by a
// signal has no exit code).
[[nodiscard]] bool shell_stop_allows_install(const ChildOutcome& shell);

// True when the launcher is on its way out (termination posted, busy left set), false when it
// refuses: busy already, or a stop that did not settle cleanly (busy cleared; what was stopped
// stays stopped).
[[nodiscard]] bool quit_for_install(const QuitControl& control);

// The menu's stop (quit false) or quit: the agent's lenient stop; for a quit whose agent ended,
// the shell's stop and the termination; otherwise busy cleared and `refresh` called.
void run_stop_worker(const QuitControl& control, bool quit, const std::function<void()>& refresh);
// The same on a detached thread of its own; run here when no thread can be started.
void start_stop_worker(QuitControl control, bool quit, std::function<void()> refresh);

// From now on SIGINT, SIGTERM and SIGHUP take the menu's quit path: a watcher thread sets the
// busy flag (a stop of the menu in progress is waited for), calls `refresh` and runs
// run_stop_worker as a quit. The handlers only pass the signal to that thread through a pipe.
// Once per process (later calls change nothing); false when it cannot be set up.
bool quit_on_signals(QuitControl control, std::function<void()> refresh);

// What the termination closes before the process ends: the session server and the reopen
// server, whose socket files are removed. Set once each, from any thread.
class Termination : public std::enable_shared_from_this<Termination> {
 public:
  void set_session_server(std::shared_ptr<SessionServer> server);
  void set_reopen_server(ReopenServer server);
  // Posts terminate_application to the main queue (held by shared_ptr).
  void post();

 private:
  friend void terminate_application(Termination&);
  std::mutex mutex_;
  std::shared_ptr<SessionServer> session_;
  std::optional<ReopenServer> reopen_;
};

// On the main thread: stops both servers (the session socket file goes at once; the reopen
// server's accept thread is waited for, and so are install answers still being sent), then asks
// the main queue to end the process with status 0 once this task returns.
void terminate_application(Termination& termination);

}  // namespace kesu::launcher
