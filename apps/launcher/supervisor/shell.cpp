#include "launcher/supervisor/shell.h"

#include <signal.h>

#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/secret.h"
#include "base/text.h"
#include "launcher/ipc/peer_identity.h"
#include "launcher/login/browser_login.h"
#include "launcher/supervisor/agent_process.h"
#include "launcher/supervisor/child_environment.h"
#include "launcher/supervisor/child_wait.h"
#include "launcher/supervisor/lifetime_log.h"

namespace kesu::launcher {
namespace {

constexpr std::string_view kEnrollmentFile = "enrollment.enc";

// The record's `user_token`, when the sealed record can be read and has one.
std::optional<base::SecretString> app_token(const std::filesystem::path& data_dir,
                                            const DecodeStep& decode) {
  if (!decode) return std::nullopt;
  const auto record = read_private_file(data_dir / kEnrollmentFile, decode);
  if (!record) return std::nullopt;
  const auto token = find_text_member(*record, "user_token");
  if (!token) return std::nullopt;
  return base::SecretString::from(*token);
}

ChildOutcome ended_outcome(bool exit_code_present, std::int32_t exit_code) {
  return ChildOutcome{std::nullopt, exit_code_present, exit_code, true, false};
}

}  // namespace

void notify_shell_changed(Supervisor& supervisor, bool running) {
  std::lock_guard lock(supervisor.shell_observer_mutex_);
  if (supervisor.shell_observer_) supervisor.shell_observer_(running);
}

// One shell run: its registration and its waiter.
class ShellRun {
 public:
  static void enroll(Supervisor& s, ShellProcess process) {
    const pid_t pid = process.pid;
    {
      std::lock_guard lock(s.mutex_);
      auto& shell = s.shell_;
      if (shell.state != ChildState::none) shell.input.close();
      shell.state = ChildState::running;
      shell.started = std::chrono::steady_clock::now();
      shell.pid = pid;
      shell.input = std::move(process.input);
      shell.stop_requested = false;
      shell.last_outcome.reset();
      s.changed_.notify_all();
    }
    record_lifetime_event(s, "shell_started", pid, nullptr);
    notify_shell_changed(s, true);
    auto supervisor = s.shared_from_this();
    try {
      std::thread([supervisor, pid] { wait_for_shell(*supervisor, pid); }).detach();
    } catch (const std::system_error&) {
      // A shell nobody waits for could not be stopped: end it here and record its end.
      ::kill(pid, SIGKILL);
      wait_for_shell(s, pid);
    }
  }

 private:
  static void wait_for_shell(Supervisor& s, pid_t pid) {
    const std::optional<int> exit_code = wait_without_reaping(pid);
    std::unique_lock lock(s.mutex_);
    auto& shell = s.shell_;
    if (shell.state == ChildState::none || shell.pid != pid) {
      lock.unlock();
      reap_child(pid);
      return;
    }
    if (shell.stop_requested) {
      // The stopper records the end.
      const bool exited = exit_code && *exit_code >= 0;
      shell.state = exited ? ChildState::stopped : ChildState::lost;
      shell.stopped_exit_code = exited ? *exit_code : -1;
      s.changed_.notify_all();
      lock.unlock();
      reap_child(pid);
      return;
    }
    const ChildOutcome details = ended_outcome(true, exit_code.value_or(-1));
    shell.last_outcome = details;
    shell.input.close();
    shell.state = ChildState::none;
    s.changed_.notify_all();
    lock.unlock();
    reap_child(pid);
    cancel_native_login();
    record_lifetime_event(s, "shell_exited", pid, &details);
    notify_shell_changed(s, false);
  }
};

std::expected<ShellStart, std::string> start_or_show_shell(Supervisor& s,
                                                           const ShellLaunch& launch) {
  const bool first_start = launch.first_start ? launch.first_start->exchange(false) : false;
  if (s.shell_view().state == ChildState::running) {
    (void)broadcast_session_event(s.subscribers(), "show_chat");
    return ShellStart::chat_shown;
  }

  std::string socket_text;
  std::optional<base::SecretString> token;
  std::vector<EnvironmentPair> extra;
  if (launch.server) {
    auto identity = executable_identity(launch.server->shell_path());
    if (!identity) return std::unexpected(std::move(identity.error()));
    if (identity->sha256 != launch.server->shell_digest()) {
      return std::unexpected("shell_binary_hash_changed");
    }
    // The shell reads the path as text: what is not UTF-8 is replaced.
    socket_text = base::text::decode_utf8_lossy(launch.server->socket_path().native());
    extra.push_back({"KESU_SESSION_SOCK", socket_text});
    extra.push_back({"KESU_SESSION_NONCE", launch.server->nonce()});
  } else if ((token = app_token(s.paths().data_dir, launch.decode))) {
    extra.push_back({"KESU_APP_TOKEN", token->view()});
  }

  std::optional<std::expected<ShellProcess, std::string>> spawned;
  const auto spawn = [&]() -> std::optional<pid_t> {
    spawned = spawn_desktop_shell(launch.executable, s.paths().data_dir, launch.development,
                                  !first_start, extra);
    if (!*spawned) return std::nullopt;
    return (*spawned)->pid;
  };
  if (launch.server) {
    launch.server->start_expected_shell(spawn);
  } else {
    (void)spawn();
  }
  if (!*spawned) return std::unexpected(std::move(spawned->error()));
  ShellRun::enroll(s, std::move(**spawned));
  return ShellStart::started;
}

ChildOutcome stop_shell(Supervisor& s) {
  std::unique_lock lock(s.mutex_);
  auto& shell = s.shell_;
  const auto settle = [&](pid_t pid, ChildOutcome outcome) {
    shell.last_outcome = outcome;
    lock.unlock();
    record_lifetime_event(s, "shell_stop_settled", pid, &outcome);
    notify_shell_changed(s, false);
    return outcome;
  };

  if (shell.state == ChildState::none) {
    const ChildOutcome outcome = shell.last_outcome.value_or(ended_outcome(true, 0));
    return settle(0, outcome);
  }
  const pid_t pid = shell.pid;
  if (shell.state != ChildState::running) {
    const bool stopped = shell.state == ChildState::stopped;
    shell.input.close();
    shell.state = ChildState::none;
    return settle(pid, ended_outcome(stopped, shell.stopped_exit_code));
  }

  shell.stop_requested = true;
  lock.unlock();
  const bool delivered = broadcast_session_event(s.subscribers(), "graceful_quit");
  lock.lock();
  const auto still_running = [&] { return shell.state == ChildState::running && shell.pid == pid; };
  // Under the lock, while the process is not yet reaped: the pid is still the shell's.
  if (!delivered && still_running()) ::kill(pid, SIGTERM);
  const bool forced = s.wait_bounded(lock, pid, still_running);

  ChildOutcome outcome = ended_outcome(false, 0);
  if (shell.pid == pid && shell.state != ChildState::none) {
    outcome.exit_code_present = shell.state == ChildState::stopped;
    outcome.exit_code = shell.stopped_exit_code;
    shell.input.close();
    shell.state = ChildState::none;
  } else if (shell.last_outcome) {
    outcome.exit_code_present = shell.last_outcome->exit_code_present;
    outcome.exit_code = shell.last_outcome->exit_code;
  }
  outcome.forced = forced;
  return settle(pid, outcome);
}

}  // namespace kesu::launcher
