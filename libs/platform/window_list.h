// The window list as the capture layer and the input guard read it: the on-screen windows front
// to back, each an entry of optional values (owner process, layer, number, name, bounds in
// logical points, alpha), as the system's window dictionaries give them.
//
//   namespace wl = kesu::platform::window_list;
//   auto list = wl::window_list().copy_window_info(
//       wl::kOptionOnScreenOnly | wl::kOptionExcludeDesktopElements, wl::kNullWindow);
//   if (!list) ...                                   // the system returned nothing
//   for (const auto& w : *list) if (w.layer && read(*w.layer) == 0) ...
//
// The backend is chosen once per process (display.h says how). Without a backend there is no
// window list (copy_window_info answers none).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kesu::platform::window_list {

inline constexpr std::uint32_t kOptionOnScreenOnly = 1u << 0;
inline constexpr std::uint32_t kOptionExcludeDesktopElements = 1u << 4;
inline constexpr std::uint32_t kNullWindow = 0;

// A number of a window dictionary, as it reads as a 64-bit or as a 32-bit integer (either may
// fail).
struct Number {
  std::optional<std::int64_t> as_int64;
  std::optional<std::int32_t> as_int32;
};

// Logical points on the desktop.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

// One window's entry; each value is none when the dictionary lacks it or it does not read as its
// type (bounds that do not read as a rectangle are none).
struct WindowInfo {
  std::optional<Number> owner_pid;
  std::optional<Number> layer;
  std::optional<Number> number;
  std::optional<std::string> name;
  std::optional<Rect> bounds;
  std::optional<double> alpha;
};

class WindowList {
 public:
  virtual ~WindowList() = default;
  // The windows that the options select, front to back, relative to a window (kNullWindow: the
  // whole list); none when the system returns nothing.
  [[nodiscard]] virtual std::optional<std::vector<WindowInfo>> copy_window_info(
      std::uint32_t options, std::uint32_t relative_to_window) = 0;
};

// The process's backend.
[[nodiscard]] WindowList& window_list();

}  // namespace kesu::platform::window_list
