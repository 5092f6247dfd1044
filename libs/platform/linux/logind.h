// The desktop session and sleep as systemd-logind reports them on the system bus
// (org.freedesktop.login1), read over GIO's D-Bus client.
#pragma once

#include <memory>
#include <string_view>

#include "platform/power.h"
#include "platform/session_info.h"

namespace kesu::platform::linux_backend {

// What logind says of one session.
struct SessionFacts {
  bool active = false;
  bool remote = false;
  std::string_view seat;  // the seat's id, empty when the session has none
  std::string_view type;  // "x11", "wayland", "tty", "mir", "unspecified", ...
};

// A graphical session at a local seat that is in the foreground owns the console.
[[nodiscard]] bool owns_console(const SessionFacts& session);

// The session of this process: yes or no; no as well without a system bus, without logind or
// when this process belongs to no session.
[[nodiscard]] session_info::ConsoleSession logind_console_session();

// PrepareForSleep(true) as system_will_sleep, PrepareForSleep(false) as system_has_powered_on;
// none without a system bus.
[[nodiscard]] std::unique_ptr<power::Connection> logind_power(power::Callback callback);

}  // namespace kesu::platform::linux_backend
