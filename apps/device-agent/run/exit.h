// How the agent's process ends: the exit code of an end reason, the process-wide record of the
// child process groups that are still alive, and the immediate exit that stops them first.
//
// An end with a reason leaves the process at once, without waiting for the runtime's threads;
// child process groups (a tool's program, a connector) would outlive it, so whoever starts one
// registers it for as long as it lives:
//
//   auto group = LiveProcessGroup(pgid);                 // SIGKILL to the group at an exit
//   auto group = LiveProcessGroup(pgid, [](pid_t g) { terminate_then_kill(g); });
//   ...                                                  // dropping it: the group has ended
//   exit_now(exit_code_for_stop_reason(reason));         // main, after its last line
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string_view>

namespace kesu::device_agent {

// 0 for exactly "client_update_required", 23 for exactly "link_refused", 1 for anything else.
[[nodiscard]] int exit_code_for_stop_reason(std::string_view reason);

// How one group is stopped at an immediate exit; the default sends SIGKILL to the group.
using StopSequence = std::function<void(pid_t pgid)>;

// A registration in the record of live groups, removed when the handle goes.
class LiveProcessGroup {
 public:
  explicit LiveProcessGroup(pid_t pgid, StopSequence stop = {});
  LiveProcessGroup(LiveProcessGroup&& other) noexcept;
  LiveProcessGroup& operator=(LiveProcessGroup&& other) noexcept;
  LiveProcessGroup(const LiveProcessGroup&) = delete;
  LiveProcessGroup& operator=(const LiveProcessGroup&) = delete;
  ~LiveProcessGroup();

 private:
  std::uint64_t id_ = 0;  // 0: moved from
};

// Stops every registered group (its sequence, or SIGKILL) and forgets them.
void stop_live_process_groups();

// Flushes standard output and error, stops the live groups and ends the process with `code`,
// skipping every other clean-up.
[[noreturn]] void exit_now(int code);

}  // namespace kesu::device_agent
