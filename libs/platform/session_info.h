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
// `product_version` (absent: unreadable) answer. Without the stand-in there is no desktop
// session backend yet: the console session is unknown and the product version unreadable.
#pragma once

#include <optional>
#include <string>

namespace kesu::platform::session_info {

enum class ConsoleSession { yes, no, unknown };

[[nodiscard]] ConsoleSession console_session();

// The product version as the system reports it (the bytes of its version value, at most 63);
// none when it cannot be read.
[[nodiscard]] std::optional<std::string> product_version();

}  // namespace kesu::platform::session_info
