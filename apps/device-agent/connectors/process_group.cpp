#include "device-agent/connectors/process_group.h"

#include <signal.h>

#include <thread>
#include <utility>

#include "base/thread_name.h"
#include "device-agent/run/exit.h"

namespace kesu::device_agent::connectors {

void terminate_process_group(process::Child leader) {
  if (leader.pid() <= 1) return;  // kill(0) and kill(-1) would reach this group or every process
  leader.signal_group(SIGTERM);
  leader.kill();
  try {
    std::thread([leader = std::move(leader)]() mutable {
      base::set_current_thread_name("connector-pgid-reap");
      std::this_thread::sleep_for(kGroupGracePeriod);  // resumed after an interruption
      leader.signal_group(SIGKILL);
      // Killed and unreaped, the leader keeps its group id to the end of the kill above; then
      // the group leaves the record before the leader is reaped.
      leader.forget_group();
      (void)leader.wait_blocking();
    }).detach();
  } catch (...) {
    // No thread: the leader's handle went with the failed thread and reaped it.
  }
}

}  // namespace kesu::device_agent::connectors
