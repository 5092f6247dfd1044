// The displays as the capture layer asks about them: the main display, the active displays with
// their logical bounds (points) and current mode (pixels), reconfiguration callbacks, and the
// screen-recording permission.
//
//   auto& d = kesu::platform::display::displays();   // the process's backend
//   auto list = d.active_displays(32);
//   if (list.error != 0) ...                          // the system's error number
//   for (auto id : list.ids) use(d.bounds(id), d.current_mode(id), id == d.main_display_id());
//
// The backend is chosen once per process: KESU_PLATFORM_SIM names a scenario of the stand-in
// (platform/sim); without a backend there is no active display, no reconfiguration ever happens
// and screen recording counts as granted (nothing refuses it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kesu::platform::display {

using DisplayId = std::uint32_t;

// Logical bounds in points on the desktop.
struct Bounds {
  double x = 0, y = 0, width = 0, height = 0;
};

// The current display mode's size in pixels.
struct Mode {
  std::size_t pixel_width = 0, pixel_height = 0;
};

struct ActiveDisplays {
  std::int32_t error = 0;  // 0, or the system's error number (the list is then empty)
  std::vector<DisplayId> ids;
};

// Flags of a reconfiguration callback. Each change calls back twice: first with
// kBeginConfiguration, then with what changed.
inline constexpr std::uint32_t kBeginConfiguration = 1u << 0;
inline constexpr std::uint32_t kMoved = 1u << 1;
inline constexpr std::uint32_t kSetMain = 1u << 2;
inline constexpr std::uint32_t kSetMode = 1u << 3;
inline constexpr std::uint32_t kAdded = 1u << 4;
inline constexpr std::uint32_t kRemoved = 1u << 5;

using ReconfigurationCallback = std::function<void(DisplayId display, std::uint32_t flags)>;
using RegistrationId = std::uint64_t;

class Displays {
 public:
  virtual ~Displays() = default;

  [[nodiscard]] virtual DisplayId main_display_id() = 0;
  // Up to max_count active displays, in the system's order.
  [[nodiscard]] virtual ActiveDisplays active_displays(std::size_t max_count) = 0;
  [[nodiscard]] virtual Bounds bounds(DisplayId display) = 0;
  // None when the display has no current mode.
  [[nodiscard]] virtual std::optional<Mode> current_mode(DisplayId display) = 0;

  // The callback runs on the registering thread's run loop (RunLoop::current()), only while
  // that loop runs. The error is the system's error number.
  [[nodiscard]] virtual std::expected<RegistrationId, std::int32_t> add_reconfiguration_callback(
      ReconfigurationCallback callback) = 0;
  virtual void remove_reconfiguration_callback(RegistrationId id) = 0;

  // Whether this process may record the screen (asks nobody, shows nothing).
  [[nodiscard]] virtual bool preflight_screen_capture_access() = 0;
};

// The process's backend.
[[nodiscard]] Displays& displays();

// Why the process has no display backend, naming what the user can set (on Linux the X server
// that DISPLAY names); none when it has one.
[[nodiscard]] std::optional<std::string> missing_display_reason();

}  // namespace kesu::platform::display
