// The device agent's standard-error status lines: the launcher reacts to exactly three forms,
// the agent connected, its link resumed, and "device-agent stopped: " with a reason code from a
// closed list; every other line is ignored.
//
//   std::thread([supervisor, fd = std::move(agent.errors), pid] mutable {
//     agent_line_reader(*supervisor, std::move(fd), pid);
//   }).detach();
//
// A connected or resumed line marks the run as connected (only such runs are restarted). A stop
// line stores the run's reason and appends the launcher's own line {code, pid, reason, utc} to
// "client-device-errors.jsonl" in the data folder; "client_update_required" also rules out the
// restart and starts the update check before the agent has ended.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <variant>

#include "base/fd.h"

namespace kesu::launcher {

class Supervisor;

// One of the 61 reason codes of the stop line.
[[nodiscard]] bool is_device_stop_reason(std::string_view reason) noexcept;

struct AgentConnected {};
struct AgentResumed {};
struct AgentStopped {
  std::string reason;
};
struct IgnoredLine {};
using AgentLine = std::variant<IgnoredLine, AgentConnected, AgentResumed, AgentStopped>;

// What a line says, after every trailing "\r" and "\n" is stripped.
[[nodiscard]] AgentLine classify_agent_line(std::string_view line);

void handle_agent_line(Supervisor& supervisor, pid_t pid, std::string_view line);

// Reads the agent's standard error to its end, line by line; closes it then.
void agent_line_reader(Supervisor& supervisor, base::UniqueFd errors, pid_t pid);

}  // namespace kesu::launcher
