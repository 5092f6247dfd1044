// What the X11 backend reads of the desktop: the windows front to back (EWMH stacking when a
// window manager publishes it, else the viewable top-levels), the frontmost application and a
// window's owner process. Internal to the backend.
#pragma once

#include <X11/Xlib.h>

#include <optional>
#include <vector>

#include "platform/window_list.h"
#include "platform/workspace.h"

namespace kesu::platform::x11 {

[[nodiscard]] std::optional<std::vector<window_list::WindowInfo>> read_windows(Display* d);
[[nodiscard]] std::optional<workspace::RunningApplication> read_frontmost(Display* d);

}  // namespace kesu::platform::x11
