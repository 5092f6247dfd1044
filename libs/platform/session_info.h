// The user session and the system, as the launcher's start-up checks ask about them: whether
// this process runs in the graphical session that owns the console, and the operating system's
// product version.
//
//   using kesu::platform::session_info::ConsoleSession;
//   bool on_console = session_info::console_session() == ConsoleSession::yes;
//   auto version = session_info::product_version();   // "13.6.1", or none: unreadable
//
// The backend is chosen once per process with the display's: KESU_PLATFORM_SIM names a scenario
// of the stand-in, whose `console_session` (true or false; absent: unknown) and
// `product_version` (absent: unreadable) answer. Without the stand-in logind answers for the
// console session (linux/logind.h): the process's session owns the console when it is active,
// local, at a seat and graphical ("x11" or "wayland"); no system bus, no logind or no session
// answer no. Linux has no product version to check the system against (the build targets the
// system it runs on): product_version_applies() is false there.
#pragma once

#include <optional>
#include <string>

namespace kesu::platform::session_info {

enum class ConsoleSession { yes, no, unknown };

[[nodiscard]] ConsoleSession console_session();

// The product version as the system reports it (the bytes of its version value, at most 63);
// none when it cannot be read.
[[nodiscard]] std::optional<std::string> product_version();
// Whether product_version() is the system's: false where the system has none to check.
[[nodiscard]] bool product_version_applies();

}  // namespace kesu::platform::session_info
