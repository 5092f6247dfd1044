// How the agent's process ends: the exit code of an end reason, the process-wide record of the
// child process groups that are still alive, and the immediate exit that stops them first.
//
// An end leaves the process at once, without waiting for the runtime's threads; child process
// groups (a tool's program, a connector) would outlive it, so whoever starts one registers it for
// as long as its leader is unreaped:
//
//   auto group = LiveProcessGroup(pgid);   // dropping it: the group is ended and its leader reaped
//   ...
//   exit_now(exit_code_for_stop_reason(reason));   // main, after its last line
//
// At the exit every recorded group is ended the way a connector's is: SIGTERM to the group and
// SIGKILL to its leader at once, then, 200 ms later, SIGKILL to the group, so that the other
// members get the same grace period they get when their connector is released.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string_view>

namespace kesu::device_agent {

// 0 for exactly "client_update_required", 23 for exactly "link_refused", 1 for anything else.
[[nodiscard]] int exit_code_for_stop_reason(std::string_view reason);

// The time the members of an ended group get between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds kGroupGracePeriod{200};

// A registration in the record of live groups, removed when the handle goes.
class LiveProcessGroup {
 public:
  explicit LiveProcessGroup(pid_t pgid);
  LiveProcessGroup(LiveProcessGroup&& other) noexcept;
  LiveProcessGroup& operator=(LiveProcessGroup&& other) noexcept;
  LiveProcessGroup(const LiveProcessGroup&) = delete;
  LiveProcessGroup& operator=(const LiveProcessGroup&) = delete;
  ~LiveProcessGroup();

 private:
  std::uint64_t id_ = 0;  // 0: moved from
};

// Ends every recorded group as described above and forgets them; waits the grace period only
// when a group was recorded. The record stays locked until the last SIGKILL, so no owner can
// reap a leader (and free its group id for another group) in between.
void stop_live_process_groups();

// Flushes standard output and error, stops the live groups and ends the process with `code`,
// skipping every other clean-up.
[[noreturn]] void exit_now(int code);

}  // namespace kesu::device_agent
