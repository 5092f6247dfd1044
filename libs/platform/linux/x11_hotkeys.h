// Global shortcuts on an X display (global_hotkeys.h): passive key grabs on the root window of a
// connection of their own. The macOS key code becomes the keysym of the input side's US table
// (x11_keys.h), Control, Option, Shift and Command become Control, Mod1, Shift and Mod4, and each
// shortcut is grabbed with every Caps Lock and Num Lock state, so those locks do not matter. A
// grab another client holds is refused by the server: the registration answers none.
//
//   auto hotkeys = x11::open_hotkeys(toolkit);   // presses arrive as work posted to the loop
//
// Without an X display (Wayland alone, or none) every registration answers none. A thread of its
// own only waits for the connection to become readable; every Xlib call is made on the main
// thread.
#pragma once

#include <memory>

#include "platform/global_hotkeys.h"
#include "platform/ui_loop.h"

namespace kesu::platform::x11 {

[[nodiscard]] std::unique_ptr<global_hotkeys::GlobalHotkeys> open_hotkeys(ui_loop::UiLoop& loop);

}  // namespace kesu::platform::x11
