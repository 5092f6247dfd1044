// Keeping the shell's windows on screen: the visible frame of a window's screen, and a frame
// fitted into it (shrunk to the visible size when larger, then moved inside). Used at start-up,
// after drags and resizes, and whenever the screens change.
//
//   auto visible = screen_visible_frame(toolkit, orb.get());
//   orb->set_frame(fit_rect_into(orb->frame(), visible));
//   fit_window_to_screen(toolkit, orb.get());   // the same in one step
#pragma once

#include "platform/screens.h"
#include "platform/shell_windows.h"

namespace kesu::desktop_shell {

using Rect = platform::screens::Rect;

// Without any screen: 0, 0, 1440, 900.
inline constexpr Rect kFallbackVisibleFrame{0, 0, 1440, 900};

// The window's screen's visible frame; without a window, or one on no screen, the main screen's,
// else the first screen's, else the fallback.
[[nodiscard]] Rect screen_visible_frame(platform::screens::Screens& screens,
                                        platform::shell_windows::Window* window);

// Per axis: the size shrinks to the visible size, the origin is clamped inside.
[[nodiscard]] Rect fit_rect_into(const Rect& frame, const Rect& visible);

// Sets the window's frame fitted into its screen's visible frame; nothing for no window.
void fit_window_to_screen(platform::screens::Screens& screens,
                          platform::shell_windows::Window* window);

}  // namespace kesu::desktop_shell
