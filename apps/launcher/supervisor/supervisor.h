// The launcher's supervision of its two children. The device agent: start it, read what its run
// ends with, restart a connected agent behind a circuit breaker, and stop it with its stop line.
// The desktop shell (shell.h): start it or show its chat, wait for its end, stop it with the
// session event "graceful_quit"; it is never restarted. All state of both lives in the Supervisor
// under one mutex and one condition variable; every change is written to the lifetime log, and
// the agent's are announced to the shell as the session event "device_status".
//
//   auto supervisor = Supervisor::create(paths, subscribers, update_required);
//   DeviceControl control{supervisor, [context](std::string_view kind) {
//     return start_device_flow(*context, kind);
//   }};
//   auto pid = start_device_agent(control, "user");     // or "device_already_running", ...
//   ChildOutcome outcome = stop_device_agent(*supervisor, /*strict=*/false);
//
// The lock is never held while spawning, writing the stop line, signalling, recording lifetime
// events, broadcasting or calling observers. A stop is bounded: an agent not ended 15 s after
// its stop line gets SIGTERM, and SIGKILL 5 s later (the only case of `forced`).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "base/fd.h"
#include "launcher/account/device_start.h"
#include "launcher/ipc/session_frames.h"
#include "launcher/startup/launcher_paths.h"
#include "launcher/supervisor/agent_exit.h"

namespace kesu::launcher {

enum class ChildState {
  none,     // no child
  running,  //
  stopped,  // ended after a stop request, exit code known
  lost,     // ended after a stop request, exit code unknown
};

// How long a stop waits before it signals (a test may shorten them).
struct StopLimits {
  std::chrono::milliseconds grace{15000};      // stop line to SIGTERM
  std::chrono::milliseconds kill_after{5000};  // SIGTERM to SIGKILL
};

// A device id that may name a per-device folder: 1 to 128 of A-Z a-z 0-9 "-" "_".
[[nodiscard]] bool is_safe_device_id(std::string_view id) noexcept;

class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  [[nodiscard]] static std::shared_ptr<Supervisor> create(
      LauncherPaths paths, std::shared_ptr<SessionSubscribers> subscribers,
      std::shared_ptr<std::atomic<bool>> update_required, StopLimits limits = {});

  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  [[nodiscard]] const LauncherPaths& paths() const noexcept { return paths_; }
  [[nodiscard]] SessionSubscribers& subscribers() const noexcept { return *subscribers_; }
  [[nodiscard]] const std::shared_ptr<std::atomic<bool>>& update_required() const noexcept {
    return update_required_;
  }

  // Observer slots, each with its own lock; empty until set.
  void set_device_observer(std::function<void()> observer);
  void set_update_required_hook(std::function<void()> hook);
  // Called with true after a shell start, false after its end or stop.
  void set_shell_observer(std::function<void(bool running)> observer);

  struct AgentView {
    ChildState state = ChildState::none;
    pid_t pid = 0;
    std::optional<ChildOutcome> last_outcome;  // none: the "running" marker
  };
  [[nodiscard]] AgentView agent_view() const;

  struct ShellView {
    ChildState state = ChildState::none;
    pid_t pid = 0;
    std::optional<ChildOutcome> last_outcome;  // none: the "running" marker (or never started)
  };
  [[nodiscard]] ShellView shell_view() const;

  // The device id of the current (or last) agent when it is a safe one.
  [[nodiscard]] std::optional<std::string> safe_device_id() const;

  // Sends a signal to the running agent; false when none runs.
  bool signal_agent(int signal) const;

  // The status lines' changes (see status_lines.h).
  void mark_connected(pid_t pid);
  // Stores the pid's stop reason; for "link_refused" gives the agent's logged refusal.
  [[nodiscard]] std::optional<std::string> note_stop_reason(pid_t pid, const std::string& reason);
  // "client_update_required": sets the shared flag, rules out a restart, wakes a waiting
  // restart, then calls the update-required hook.
  void note_update_required();

 private:
  friend std::expected<pid_t, std::string> start_device_agent(const struct DeviceControl&,
                                                              std::string_view);
  friend ChildOutcome stop_device_agent(Supervisor&, bool);
  friend void notify_device_changed(Supervisor&);
  friend class AgentRun;
  friend class ShellRun;
  friend ChildOutcome stop_shell(Supervisor&);
  friend void notify_shell_changed(Supervisor&, bool);

  // Waits, under `lock`, while `running` holds: SIGTERM to `pid` after the grace period, SIGKILL
  // after another. The signals go out under the lock, while the state says the process is not
  // yet reaped, so the pid is still the child's. True when SIGKILL was needed.
  bool wait_bounded(std::unique_lock<std::mutex>& lock, pid_t pid,
                    const std::function<bool()>& running);

  Supervisor(LauncherPaths paths, std::shared_ptr<SessionSubscribers> subscribers,
             std::shared_ptr<std::atomic<bool>> update_required, StopLimits limits);

  const LauncherPaths paths_;
  const std::shared_ptr<SessionSubscribers> subscribers_;
  const std::shared_ptr<std::atomic<bool>> update_required_;
  const StopLimits limits_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  struct Agent {
    ChildState state = ChildState::none;
    pid_t pid = 0;
    std::chrono::steady_clock::time_point started;
    base::UniqueFd stop_line;
    bool stop_requested = false;
    std::int32_t stopped_exit_code = 0;
    bool no_restart = false;
    bool update_shutdown = false;
    std::optional<std::string> device_id;
    std::uint64_t log_offset = 0;
    std::optional<ChildOutcome> last_outcome;  // none: "running"
    std::set<pid_t> connected;
    std::map<pid_t, std::string> stop_reasons;
    RestartCircuitBreaker breaker;
  } agent_;
  struct Shell {
    ChildState state = ChildState::none;
    pid_t pid = 0;
    std::chrono::steady_clock::time_point started;
    base::UniqueFd input;  // nothing is written to it; held while the shell runs
    bool stop_requested = false;
    std::int32_t stopped_exit_code = 0;
    std::optional<ChildOutcome> last_outcome;  // none: "running"
  } shell_;

  mutable std::mutex device_observer_mutex_;
  std::function<void()> device_observer_;
  mutable std::mutex update_hook_mutex_;
  std::function<void()> update_required_hook_;
  mutable std::mutex shell_observer_mutex_;
  std::function<void(bool)> shell_observer_;
};

// Starts an agent process of the given kind ("automatic" or "user"): the device start flow in
// the running launcher, a stand-in in tests.
using AgentSpawn = std::function<std::expected<StartedDevice, std::string>(std::string_view)>;

struct DeviceControl {
  std::shared_ptr<Supervisor> supervisor;
  AgentSpawn spawn;
};

// The new agent's pid, the spawn's error unchanged, or "device_already_running". Clears the
// restart breaker.
[[nodiscard]] std::expected<pid_t, std::string> start_device_agent(const DeviceControl& control,
                                                                   std::string_view kind);

// Stops the agent and records "device_stop_settled". The strict form gives {not terminated}
// without recording anything when the stop line cannot be written to a running agent.
ChildOutcome stop_device_agent(Supervisor& supervisor, bool strict);

// Broadcasts "device_status", then calls the device observer.
void notify_device_changed(Supervisor& supervisor);

// The cold start: starts the agent unless `busy` (a stop or quit under way); the result is
// dropped. Runs on a detached thread named "vaxo-cold-start-device".
void start_cold_device_thread(std::shared_ptr<const std::atomic<bool>> busy, DeviceControl control,
                              std::string kind);

}  // namespace kesu::launcher
