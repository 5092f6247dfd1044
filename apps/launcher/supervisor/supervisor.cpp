#include "launcher/supervisor/supervisor.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "base/thread_name.h"
#include "launcher/supervisor/child_wait.h"
#include "launcher/supervisor/device_refusal.h"
#include "launcher/supervisor/lifetime_log.h"
#include "launcher/supervisor/status_lines.h"

namespace kesu::launcher {
namespace {

constexpr std::string_view kStopLine = "\nstop\n";

using Clock = std::chrono::steady_clock;

// The size of the agent's own error log, 0 when it cannot be examined.
std::uint64_t error_log_size(const std::filesystem::path& legacy_dir, std::string_view device_id) {
  struct stat info {};
  const auto log = legacy_dir / device_id / kDeviceErrorLog;
  if (::lstat(log.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

// The outcome of a stop that found no agent to stop.
ChildOutcome settled_without_agent(const std::optional<ChildOutcome>& last) {
  if (last) return *last;
  return ChildOutcome{std::nullopt, true, 0, true, false};
}

// Kills and reaps a process that was started but may not run.
void discard_process(AgentProcess& process) {
  process.input.close();
  process.errors.close();
  if (process.pid <= 0) return;
  ::kill(process.pid, SIGKILL);
  while (::waitpid(process.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool is_safe_device_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Supervisor::Supervisor(LauncherPaths paths, std::shared_ptr<SessionSubscribers> subscribers,
                       std::shared_ptr<std::atomic<bool>> update_required, StopLimits limits)
    : paths_(std::move(paths)),
      subscribers_(std::move(subscribers)),
      update_required_(std::move(update_required)),
      limits_(limits) {}

std::shared_ptr<Supervisor> Supervisor::create(LauncherPaths paths,
                                               std::shared_ptr<SessionSubscribers> subscribers,
                                               std::shared_ptr<std::atomic<bool>> update_required,
                                               StopLimits limits) {
  if (!subscribers) subscribers = std::make_shared<SessionSubscribers>();
  if (!update_required) update_required = std::make_shared<std::atomic<bool>>(false);
  return std::shared_ptr<Supervisor>(
      new Supervisor(std::move(paths), std::move(subscribers), std::move(update_required), limits));
}

void Supervisor::set_device_observer(std::function<void()> observer) {
  std::lock_guard lock(device_observer_mutex_);
  device_observer_ = std::move(observer);
}

void Supervisor::set_update_required_hook(std::function<void()> hook) {
  std::lock_guard lock(update_hook_mutex_);
  update_required_hook_ = std::move(hook);
}

void Supervisor::set_shell_observer(std::function<void(bool)> observer) {
  std::lock_guard lock(shell_observer_mutex_);
  shell_observer_ = std::move(observer);
}

Supervisor::ShellView Supervisor::shell_view() const {
  std::lock_guard lock(mutex_);
  return ShellView{shell_.state, shell_.pid, shell_.last_outcome};
}

bool Supervisor::wait_bounded(std::unique_lock<std::mutex>& lock, pid_t pid,
                              const std::function<bool()>& running) {
  if (changed_.wait_for(lock, limits_.grace, [&] { return !running(); })) return false;
  ::kill(pid, SIGTERM);
  if (changed_.wait_for(lock, limits_.kill_after, [&] { return !running(); })) return false;
  ::kill(pid, SIGKILL);
  changed_.wait(lock, [&] { return !running(); });
  return true;
}

Supervisor::AgentView Supervisor::agent_view() const {
  std::lock_guard lock(mutex_);
  return AgentView{agent_.state, agent_.pid, agent_.last_outcome};
}

std::optional<std::string> Supervisor::safe_device_id() const {
  std::lock_guard lock(mutex_);
  if (agent_.device_id && is_safe_device_id(*agent_.device_id)) return agent_.device_id;
  return std::nullopt;
}

bool Supervisor::signal_agent(int signal) const {
  // While the state is running the process has not been reaped, so the pid is still its own.
  std::lock_guard lock(mutex_);
  if (agent_.state != ChildState::running) return false;
  return ::kill(agent_.pid, signal) == 0;
}

void Supervisor::mark_connected(pid_t pid) {
  std::lock_guard lock(mutex_);
  agent_.connected.insert(pid);
}

std::optional<std::string> Supervisor::note_stop_reason(pid_t pid, const std::string& reason) {
  std::lock_guard lock(mutex_);
  agent_.stop_reasons[pid] = reason;
  if (reason != "link_refused" || !agent_.device_id || !is_safe_device_id(*agent_.device_id)) {
    return std::nullopt;
  }
  return latest_device_refusal(paths_.legacy_dir / *agent_.device_id, agent_.log_offset);
}

void Supervisor::note_update_required() {
  update_required_->store(true);
  {
    std::lock_guard lock(mutex_);
    agent_.no_restart = true;
    agent_.update_shutdown = true;
    changed_.notify_all();
  }
  std::lock_guard lock(update_hook_mutex_);
  if (update_required_hook_) update_required_hook_();
}

void notify_device_changed(Supervisor& supervisor) {
  (void)broadcast_session_event(*supervisor.subscribers_, "device_status");
  std::lock_guard lock(supervisor.device_observer_mutex_);
  if (supervisor.device_observer_) supervisor.device_observer_();
}

// One agent run: registration, the line reader, the supervision thread and its restart.
class AgentRun {
 public:
  // Registers a spawned agent; on refusal the process is killed and reaped.
  static std::expected<pid_t, std::string> enroll(const DeviceControl& control,
                                                  StartedDevice started, bool clear_breaker) {
    Supervisor& s = *control.supervisor;
    AgentProcess& process = started.agent;
    const pid_t pid = process.pid;
    {
      std::lock_guard lock(s.mutex_);
      if (s.agent_.state == ChildState::running) {
        // Started after a race with another start: it must not keep running with the token.
        discard_process(process);
        return std::unexpected("device_already_running");
      }
    }
    std::optional<std::string> device_id = std::move(started.device_id);
    const std::uint64_t offset = device_id && is_safe_device_id(*device_id)
                                     ? error_log_size(s.paths_.legacy_dir, *device_id)
                                     : 0;
    {
      std::lock_guard lock(s.mutex_);
      if (s.agent_.state == ChildState::running) {
        discard_process(process);
        return std::unexpected("device_already_running");
      }
      if (clear_breaker) s.agent_.breaker.clear();
      s.agent_.started = Clock::now();
      s.agent_.stop_line = std::move(process.input);
      s.agent_.state = ChildState::running;
      s.agent_.pid = pid;
      s.agent_.stop_requested = false;
      s.agent_.no_restart = false;
      s.agent_.update_shutdown = false;
      s.agent_.last_outcome.reset();
      s.agent_.device_id = std::move(device_id);
      s.agent_.log_offset = offset;
      s.changed_.notify_all();
    }
    record_lifetime_event(s, "device_started", pid, nullptr);
    notify_device_changed(s);
    if (process.errors.ok()) {
      try {
        std::thread([supervisor = control.supervisor, errors = std::move(process.errors),
                     pid]() mutable {
          agent_line_reader(*supervisor, std::move(errors), pid);
        }).detach();
      } catch (const std::system_error&) {
        // Unread, its status lines are lost; the run is still supervised.
      }
    }
    try {
      std::thread([control, pid] { supervise(control, pid); }).detach();
    } catch (const std::system_error&) {
      // An agent nobody waits for must not run: end it and record its end here.
      ::kill(pid, SIGKILL);
      supervise(control, pid);
    }
    return pid;
  }

 private:
  static void supervise(const DeviceControl& control, pid_t pid) {
    Supervisor& s = *control.supervisor;
    const std::optional<int> exit_code = wait_without_reaping(pid);
    std::unique_lock lock(s.mutex_);
    auto& agent = s.agent_;
    if (!exit_code) {
      if (agent.state != ChildState::none && agent.pid == pid) {
        if (agent.stop_requested) {
          agent.state = ChildState::lost;
        } else {
          agent.stop_line.close();
          agent.state = ChildState::none;
        }
        s.changed_.notify_all();
      }
      lock.unlock();
      reap_child(pid);
      return;
    }
    if (agent.state == ChildState::none || agent.pid != pid) {
      lock.unlock();
      reap_child(pid);
      return;
    }
    if (agent.stop_requested) {
      agent.state = ChildState::stopped;
      agent.stopped_exit_code = *exit_code;
      s.changed_.notify_all();
      lock.unlock();
      reap_child(pid);
      return;
    }

    const auto now = Clock::now();
    const std::uint64_t run_seconds =
        agent.started > now
            ? 0
            : static_cast<std::uint64_t>(
                  std::chrono::duration_cast<std::chrono::seconds>(now - agent.started).count());
    const bool connected = agent.connected.erase(pid) > 0;
    std::optional<std::string> stderr_reason;
    if (auto found = agent.stop_reasons.find(pid); found != agent.stop_reasons.end()) {
      stderr_reason = std::move(found->second);
      agent.stop_reasons.erase(found);
    }
    std::optional<std::string> log_code;
    if (agent.device_id && is_safe_device_id(*agent.device_id)) {
      log_code = latest_device_refusal(s.paths_.legacy_dir / *agent.device_id, agent.log_offset);
    }
    ChildOutcome details{agent_exit_reason(*exit_code, connected, stderr_reason, log_code), true,
                         *exit_code, true, false};
    agent.last_outcome = details;
    agent.stop_line.close();
    agent.state = ChildState::none;
    s.changed_.notify_all();

    const AgentExitCase exit_case =
        classify_agent_exit(*exit_code, connected, agent.no_restart, agent.update_shutdown);
    bool restart = false;
    std::optional<ChildOutcome> circuit_open;
    if (exit_case == AgentExitCase::restart) {
      if (agent.breaker.allow(now, run_seconds)) {
        restart = true;
      } else {
        circuit_open = details;
        circuit_open->reason = "device_restart_circuit_open";
        agent.last_outcome = circuit_open;
      }
    }
    if (!restart) agent.no_restart = true;
    lock.unlock();
    reap_child(pid);

    switch (exit_case) {
      case AgentExitCase::final_exit:
        record_lifetime_event(
            s, *exit_code == kAgentRefusedExitCode ? "device_refused" : "device_exited", pid,
            &details);
        break;
      case AgentExitCase::refused:
        record_lifetime_event(s, "device_refused", pid, &details);
        record_lifetime_event(s, "device_restart_refused", pid, &details);
        break;
      case AgentExitCase::failed_before_connection:
        record_lifetime_event(s, "device_exited", pid, &details);
        record_lifetime_event(s, "device_failed_before_connection", pid, &details);
        break;
      case AgentExitCase::restart:
        record_lifetime_event(s, "device_exited", pid, &details);
        if (circuit_open) {
          record_lifetime_event(s, "device_restart_circuit_open", pid, &*circuit_open);
        }
        break;
    }
    notify_device_changed(s);
    if (restart) respawn(control);
  }

  // The automatic restart, at once, unless a stop, an update shutdown or another start came
  // first.
  static void respawn(const DeviceControl& control) {
    Supervisor& s = *control.supervisor;
    {
      std::lock_guard lock(s.mutex_);
      if (s.agent_.no_restart || s.agent_.update_shutdown || s.agent_.state != ChildState::none) {
        return;
      }
    }
    auto started = control.spawn("automatic");
    if (!started) {
      const ChildOutcome failed{"device_restart_failed", false, 0, false, false};
      {
        std::lock_guard lock(s.mutex_);
        s.agent_.no_restart = true;
        s.agent_.last_outcome = failed;
      }
      record_lifetime_event(s, "device_restart_failed", 0, &failed);
    } else if (auto pid = enroll(control, std::move(*started), /*clear_breaker=*/false)) {
      record_lifetime_event(s, "device_restarted_after_connection", *pid, nullptr);
    }
    notify_device_changed(s);
  }
};

std::expected<pid_t, std::string> start_device_agent(const DeviceControl& control,
                                                     std::string_view kind) {
  {
    std::lock_guard lock(control.supervisor->mutex_);
    if (control.supervisor->agent_.state == ChildState::running) {
      return std::unexpected("device_already_running");
    }
  }
  auto started = control.spawn(kind);
  if (!started) return std::unexpected(std::move(started.error()));
  return AgentRun::enroll(control, std::move(*started), /*clear_breaker=*/true);
}

ChildOutcome stop_device_agent(Supervisor& s, bool strict) {
  std::unique_lock lock(s.mutex_);
  auto& agent = s.agent_;
  agent.no_restart = true;
  s.changed_.notify_all();

  // Ends every stop that gets as far as an outcome: the agent settled, its record cleared.
  const auto settle = [&](pid_t pid, ChildOutcome outcome) {
    if (pid != 0 && agent.state != ChildState::none && agent.pid == pid) {
      agent.stop_line.close();
      agent.state = ChildState::none;
    }
    agent.last_outcome = outcome;
    lock.unlock();
    record_lifetime_event(s, "device_stop_settled", pid, &outcome);
    notify_device_changed(s);
    return outcome;
  };
  const auto ended = [&](pid_t pid) {
    return agent.pid == pid &&
           (agent.state == ChildState::stopped || agent.state == ChildState::lost);
  };

  if (agent.state == ChildState::none) return settle(0, settled_without_agent(agent.last_outcome));
  const pid_t pid = agent.pid;
  if (ended(pid)) {
    return settle(pid, ChildOutcome{std::nullopt, agent.state == ChildState::stopped,
                                    agent.stopped_exit_code, true, false});
  }

  agent.stop_requested = true;
  base::UniqueFd stop_line = std::move(agent.stop_line);
  lock.unlock();
  const bool written =
      stop_line.ok() && base::write_to_child(stop_line.get(), kStopLine).has_value();
  stop_line.close();
  lock.lock();
  const auto still_running = [&] { return agent.state == ChildState::running && agent.pid == pid; };
  if (!written && strict && still_running()) {
    agent.stop_requested = false;
    return ChildOutcome{};
  }

  const bool forced = s.wait_bounded(lock, pid, still_running);
  ChildOutcome outcome{std::nullopt, false, 0, true, forced};
  if (ended(pid)) {
    outcome.exit_code_present = agent.state == ChildState::stopped;
    outcome.exit_code = agent.stopped_exit_code;
  } else if (agent.last_outcome) {
    outcome.exit_code_present = agent.last_outcome->exit_code_present;
    outcome.exit_code = agent.last_outcome->exit_code;
  }
  return settle(pid, outcome);
}

void start_cold_device_thread(std::shared_ptr<const std::atomic<bool>> busy, DeviceControl control,
                              std::string kind) {
  try {
    std::thread([busy = std::move(busy), control = std::move(control), kind = std::move(kind)] {
      base::set_current_thread_name("vaxo-cold-start-device");
      if (!busy->load()) (void)start_device_agent(control, kind);
    }).detach();
  } catch (const std::system_error&) {
    // No cold start; the user starts the agent from the menu.
  }
}

}  // namespace kesu::launcher
