#include "launcher/supervisor/agent_exit.h"

#include <limits>

namespace kesu::launcher {
namespace {

constexpr std::uint64_t kLongRunSeconds = 60;
constexpr auto kWindow = std::chrono::seconds(300);
constexpr std::size_t kMostRestarts = 5;

}  // namespace

std::optional<std::string> agent_exit_reason(int exit_code, bool connected,
                                             const std::optional<std::string>& stderr_reason,
                                             const std::optional<std::string>& log_code) {
  if (exit_code == kAgentRefusedExitCode) return log_code ? *log_code : "link_refused";
  if (exit_code == 0) {
    if (log_code == "stop_hotkey") return log_code;
    return std::nullopt;
  }
  if (connected) return std::nullopt;
  if (stderr_reason) return stderr_reason;
  return "device_agent_failed_before_connection";
}

AgentExitCase classify_agent_exit(int exit_code, bool connected, bool no_restart,
                                  bool update_shutdown) noexcept {
  if (exit_code == 0 || no_restart || update_shutdown) return AgentExitCase::final_exit;
  if (exit_code == kAgentRefusedExitCode) return AgentExitCase::refused;
  if (!connected) return AgentExitCase::failed_before_connection;
  return AgentExitCase::restart;
}

bool RestartCircuitBreaker::allow(Clock::time_point now, std::uint64_t run_seconds) {
  if (run_seconds >= kLongRunSeconds) clear();
  // Whole seconds, as the window is counted; an entry in the future stops the dropping.
  while (!restarts_.empty() && restarts_.front() <= now &&
         std::chrono::duration_cast<std::chrono::seconds>(now - restarts_.front()) >= kWindow) {
    restarts_.pop_front();
  }
  restarts_.push_back(now);
  if (restarts_.size() > kMostRestarts) return false;
  if (counter_ < std::numeric_limits<std::uint32_t>::max()) ++counter_;
  return true;
}

void RestartCircuitBreaker::clear() noexcept {
  restarts_.clear();
  counter_ = 0;
}

}  // namespace kesu::launcher
