// The launcher's side of system sleep and wake: the callback its power thread registers with
// the system's power management, which answers the system's questions at once and posts a sleep
// (false) or wake (true) event to a sink, and the stop of that thread's run loop.
//
//   PowerContext context{.sink = [&](bool awake) { events.send(awake); }};
//   auto connection = platform::power::register_for_system_power(
//       [&](auto message, auto id) { power_event_callback(context, message, id); });
//   context.connection = connection.get();
//   auto stop = std::make_shared<platform::RunLoop::Source>(stop_current_run_loop);
//
// Every wake is posted while the minimum interval between reported wakes is zero, as the
// launcher keeps it; a message that arrives while the callback is still handling one (a sink
// that runs the run loop) is answered but posts nothing.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "platform/power.h"

namespace kesu::launcher {

struct PowerContext {
  std::function<void(bool awake)> sink;
  bool in_callback = false;  // the re-entrancy guard
  std::optional<std::chrono::steady_clock::time_point> last_wake;
  std::chrono::steady_clock::duration min_wake_interval{0};
  platform::power::Connection* connection = nullptr;  // answers the system's questions
};

// Runs on the power thread's run loop.
void power_event_callback(PowerContext& context, platform::power::Message message,
                          platform::power::NotificationId id);

// The perform step of the power thread's stop source: stops the calling thread's run loop.
void stop_current_run_loop();

}  // namespace kesu::launcher
