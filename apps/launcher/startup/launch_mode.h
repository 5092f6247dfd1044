// The launcher's command line: the ten modes one program runs in and the grammar that selects
// one. The grammar is strict (exact, case-sensitive texts, no forms with "=", no help): anything
// else ends the process with 87 before any file, lock or window is touched.
//
//   auto mode = select_launch_mode(arguments);     // without the program name
//   if (!mode) return kExitBadCommandLine;         // 87
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace kesu::launcher {

enum class LaunchMode {
  interactive,              // no argument
  login_item,               // "--startup", alone or with "--automatic" in either order
  register_device,          // "--register"
  forget_local,             // "--forget-local"
  check_prerequisites,      // "--check-prerequisites"
  update_diagnostic_check,  // "--update-diagnostic-check"
  check_updates,            // "--check-updates"
  update_worker,            // "--update-worker"
  repair_last_update,       // "--repair-last-update"
  repair_update_worker,     // "--repair-update-worker"
};

inline constexpr int kExitBadCommandLine = 87;

// Drops every argument of at least five bytes that begins with "-psn_" (the system's process
// serial number), then selects the mode from what is left; none when nothing matches.
[[nodiscard]] std::optional<LaunchMode> select_launch_mode(
    std::span<const std::string_view> arguments);

}  // namespace kesu::launcher
