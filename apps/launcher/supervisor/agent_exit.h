// How the launcher judges the end of a device agent run: the record a child's end is described
// by, why the run ended, whether it is restarted, and the restart circuit breaker that stops a
// crashing agent from being restarted for ever.
//
//   const auto reason = agent_exit_reason(exit_code, connected, stderr_reason, log_code);
//   switch (classify_agent_exit(exit_code, connected, no_restart, update_shutdown)) { ... }
//   if (!breaker.allow(now, run_seconds)) record("device_restart_circuit_open");
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace kesu::launcher {

// The exit code the agent ends with when the service refused the device for good.
inline constexpr int kAgentRefusedExitCode = 23;

struct ChildOutcome {
  std::optional<std::string> reason;
  bool exit_code_present = false;
  std::int32_t exit_code = 0;  // -1 when a signal ended the process
  bool terminated = false;
  bool forced = false;  // the launcher had to kill it after its stop request went unanswered

  bool operator==(const ChildOutcome&) const = default;
};

// The reason of a run that ended without a stop request. 23: the refusal from the agent's log,
// else "link_refused"; 0: "stop_hotkey" from the log, else none; any other code: none for a
// connected run, else the agent's last stop line reason, else
// "device_agent_failed_before_connection".
[[nodiscard]] std::optional<std::string> agent_exit_reason(
    int exit_code, bool connected, const std::optional<std::string>& stderr_reason,
    const std::optional<std::string>& log_code);

enum class AgentExitCase {
  final_exit,                // exit 0, or a restart already ruled out: one event, no restart
  refused,                   // exit 23: "device_refused", "device_restart_refused"
  failed_before_connection,  // "device_exited", "device_failed_before_connection"
  restart,                   // "device_exited", then the breaker decides
};

[[nodiscard]] AgentExitCase classify_agent_exit(int exit_code, bool connected, bool no_restart,
                                                bool update_shutdown) noexcept;

// Automatic restarts of the last 300 seconds. A run of 60 seconds or more clears it; a sixth
// restart within the window opens it. Only an explicit start clears it otherwise.
class RestartCircuitBreaker {
 public:
  using Clock = std::chrono::steady_clock;

  // Consulted once per automatic restart; true allows it.
  [[nodiscard]] bool allow(Clock::time_point now, std::uint64_t run_seconds);
  void clear() noexcept;

  [[nodiscard]] std::size_t recent() const noexcept { return restarts_.size(); }
  [[nodiscard]] std::uint32_t count() const noexcept { return counter_; }

 private:
  std::deque<Clock::time_point> restarts_;  // oldest first
  std::uint32_t counter_ = 0;               // saturates
};

}  // namespace kesu::launcher
