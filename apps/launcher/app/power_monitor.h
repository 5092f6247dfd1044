// The launcher's power monitor: after the system wakes from sleep it drops the shared HTTP
// client (the next request opens fresh connections) and wakes the session renew timer, which
// forgets its last due time and re-checks the session at once. A sleep is allowed at once and
// changes nothing.
//
//   auto slot = std::make_shared<RenewTimerSlot>();        // the renew timer goes in later
//   auto monitor = start_power_monitor(slot);              // or an error text; run goes on
//   ...
//   if (monitor) stop_power_monitor(*monitor);             // returns once both threads ended
//
// Two threads: "vaxo-power-macos" registers for the system's power messages and runs its run
// loop, where power_event_callback answers the system and posts true (woken) or false (going to
// sleep) to a channel; "vaxo-power-dispatch" takes the values in order and calls the callbacks,
// so a sleep is never delayed by what the launcher does about it. The dispatch thread ends once
// the power thread has ended and the channel is empty.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "launcher/account/session_coordinator.h"
#include "platform/run_loop.h"

namespace kesu::launcher {

// Where the launcher keeps its renew timer once it runs (empty before): its control and its
// thread. The slot's last holder stops the timer and joins its thread.
struct RenewTimerSlot {
  RenewTimerSlot() = default;
  RenewTimerSlot(const RenewTimerSlot&) = delete;
  RenewTimerSlot& operator=(const RenewTimerSlot&) = delete;
  ~RenewTimerSlot() { stop(); }
  // Stops the timer and joins its thread; the slot is empty afterwards. Idempotent.
  void stop();

  std::mutex mutex;
  std::shared_ptr<RenewTimerControl> control;
  std::thread thread;
};

// What the dispatch thread calls: the wake callback for every wake, the sleep callback (when
// present) for every sleep.
struct PowerCallbacks {
  std::function<void()> wake;
  std::function<void()> sleep;
};

// The launcher's wake work: reset_shared_http_client, then wake the slot's timer (if any) with
// the forget flag.
void wake_after_sleep(RenewTimerSlot& slot);

class PowerMonitor {
 public:
  PowerMonitor() = default;
  PowerMonitor(PowerMonitor&&) = default;
  PowerMonitor& operator=(PowerMonitor&&) = delete;  // a running monitor is stopped, not replaced
  ~PowerMonitor();                                   // stops a monitor still running

 private:
  friend std::expected<PowerMonitor, std::string> start_power_monitor(PowerCallbacks);
  friend void stop_power_monitor(PowerMonitor&);
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<platform::RunLoop> run_loop_;
  std::shared_ptr<platform::RunLoop::Source> stop_source_;
  std::thread power_thread_;
  std::thread dispatch_thread_;
};

// Starts both threads and waits for the power thread's report. Errors:
// "power_dispatch_thread_failed:" / "iokit_thread_spawn_failed:" + the system error,
// "iokit_register_power_failed", "iokit_runloop_source_failed", "iokit_thread_aborted"; after an
// error no thread of the monitor is left.
[[nodiscard]] std::expected<PowerMonitor, std::string> start_power_monitor(
    PowerCallbacks callbacks);
// The launcher's monitor: wake_after_sleep on the slot, no sleep callback.
[[nodiscard]] std::expected<PowerMonitor, std::string> start_power_monitor(
    std::shared_ptr<RenewTimerSlot> slot);

// Stops the run loop (also one not yet entered) and joins the power thread, then the dispatch
// thread; a thread that would join itself is detached instead. A stopped monitor stays stopped.
void stop_power_monitor(PowerMonitor& monitor);

}  // namespace kesu::launcher
