// System sleep and wake: a connection to the system's power management that reports, on the
// registering thread's run loop, when the system asks whether it may sleep, when it is about to
// sleep and when it has powered on again. The asking messages wait for an answer
// (allow_power_change) before the system goes on.
//
//   using namespace kesu::platform;
//   auto connection = power::register_for_system_power(
//       [&](power::Message m, power::NotificationId id) { ... });
//   if (!connection) return "iokit_register_power_failed";
//   auto source = connection->run_loop_source();
//   if (!source) return "iokit_runloop_source_failed";
//   RunLoop::current()->add_source(source);
//   RunLoop::current()->run();      // messages are delivered while it runs
//   RunLoop::current()->remove_source(source);
//   connection.reset();             // deregisters
//
// The stand-in delivers {"op":"power","message":"can_sleep"|"will_sleep"|"powered_on"} from its
// control socket to every connection, each with a new notification id, and records which ids
// were allowed; its knobs `power_register_fails` and `power_source_fails` make the two steps
// fail. Without the stand-in logind's PrepareForSleep signal gives system_will_sleep (true) and
// system_has_powered_on (false); allow_power_change has nothing to answer there. Without a system
// bus registration fails.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/run_loop.h"

namespace kesu::platform::power {

enum class Message {
  can_system_sleep,       // may the system sleep? (answer with allow_power_change)
  system_will_sleep,      // the system sleeps once answered (allow_power_change)
  system_will_not_sleep,  // a sleep asked about is not going to happen
  system_will_power_on,   // waking, devices not yet ready
  system_has_powered_on,  // awake again
};

using NotificationId = std::intptr_t;
using Callback = std::function<void(Message message, NotificationId id)>;

class Connection {
 public:
  virtual ~Connection() = default;  // deregisters and closes the connection
  // The source through which the messages reach the registering thread's run loop; none when
  // the system gives none.
  [[nodiscard]] virtual std::shared_ptr<RunLoop::Source> run_loop_source() = 0;
  // Lets the system go on after an asking message.
  virtual void allow_power_change(NotificationId id) = 0;
};

// None when the system refuses the registration.
[[nodiscard]] std::unique_ptr<Connection> register_for_system_power(Callback callback);

}  // namespace kesu::platform::power
