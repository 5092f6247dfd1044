#include "launcher/app/power_events.h"

#include "platform/run_loop.h"

namespace kesu::launcher {
namespace {

// Marks the context busy for the callback's duration.
class Guard {
 public:
  explicit Guard(bool& flag) : flag_(flag) { flag_ = true; }
  ~Guard() { flag_ = false; }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  bool& flag_;
};

}  // namespace

void power_event_callback(PowerContext& context, platform::power::Message message,
                          platform::power::NotificationId id) {
  using platform::power::Message;
  switch (message) {
    case Message::can_system_sleep:
      if (context.connection) context.connection->allow_power_change(id);
      return;
    case Message::system_will_sleep: {
      if (context.connection) context.connection->allow_power_change(id);
      if (context.in_callback) return;
      Guard guard(context.in_callback);
      context.last_wake.reset();
      if (context.sink) context.sink(false);
      return;
    }
    case Message::system_has_powered_on: {
      if (context.in_callback) return;
      Guard guard(context.in_callback);
      const auto now = std::chrono::steady_clock::now();
      if (context.last_wake && context.min_wake_interval.count() != 0 &&
          now - *context.last_wake < context.min_wake_interval) {
        return;
      }
      context.last_wake = now;
      if (context.sink) context.sink(true);
      return;
    }
    case Message::system_will_not_sleep:
    case Message::system_will_power_on:
      return;
  }
}

void stop_current_run_loop() {
  platform::RunLoop::current()->stop();
}

}  // namespace kesu::launcher
