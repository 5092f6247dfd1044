// The orb panel: the small panel floating above every window that shows the chosen companion's
// page. Here are its shape rule (which clicks belong to it), the native oval it draws while its
// page has failed, the drag loop that moves it when the page asks, its resize rule, the companion
// it shows (put in place at start-up and after plugin changes), its saved position, and the
// window trace that diagnoses moving it.
//
//   attach_orb_panel(main, state);                        // start-up: shape and clicks
//   show_chosen_companion(main, state, false, false);     // start-up: the chosen companion
//   if (orb_hit_test(state, x, y) == OrbHit::none) pass_through();
//
// Main thread only, except the current companion record, which any thread may read.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/url/url.h"
#include "desktop-shell/app/app_state.h"
#include "desktop-shell/app/main_thread.h"
#include "desktop-shell/records/plugin_parts.h"
#include "platform/shell_windows.h"

namespace kesu::desktop_shell {

// The companion the orb shows (its manifest's companion section); none: no companion shape in
// effect. One record per process, behind a lock.
[[nodiscard]] std::optional<Companion> current_companion();
void set_current_companion(std::optional<Companion> companion);

// Whether the orb draws its native oval (its page failed). Main thread.
[[nodiscard]] bool orb_fallback_drawn();
void set_orb_fallback_drawn(bool drawn);

// The shape rule on a w × h view, the point given from the top-left corner: a rounded rectangle
// of radius 12 without a shape, of radius 6 for "rect" (both at most half a side), an ellipse
// filling the view for "ellipse"; edges count as inside.
[[nodiscard]] bool orb_shape_contains(double width, double height,
                                      const std::optional<CompanionShape>& shape, double x,
                                      double y_from_top);

enum class OrbHit { none, view, web_view };
// Which of the orb's views takes a click at (x, y) of the view (origin bottom left): none outside
// the shape; inside, the web view unless it is hidden, then the view itself.
[[nodiscard]] OrbHit orb_hit_test(double width, double height,
                                  const std::optional<CompanionShape>& shape, bool web_view_shown,
                                  double x, double y);
[[nodiscard]] OrbHit orb_hit_test(AppState& state, double x, double y);
[[nodiscard]] std::string_view orb_hit_name(OrbHit hit);  // "null", "view", "webview"

// The fallback oval of a w × h view: a circle inset by 14 % of the shorter side, at least 16
// across, centred, in the orb's slate blue.
[[nodiscard]] platform::shell_windows::Oval fallback_oval(double width, double height);

// "vaxo-plugins://local/<id>/<entry>" parsed; none when it does not parse.
[[nodiscard]] std::optional<base::url::Url> companion_page_url(std::string_view id,
                                                               std::string_view entry);

// The window trace: at most 64 JSON lines per process appended to the file that
// KESU_SHELL_WINDOW_TRACE names; nothing without the variable. Failures are ignored.
class WindowTrace {
 public:
  static constexpr unsigned kLimit = 64;
  void record(std::string_view event, platform::shell_windows::Window* window);

 private:
  std::atomic<unsigned> written_{0};
};
// The process's trace.
void trace_window_event(std::string_view event, platform::shell_windows::Window* window);
// One record's text (no line feed): the frame's origin rounded, 0 without a window.
[[nodiscard]] std::string window_trace_record(std::string_view event, std::uintptr_t hwnd,
                                              const std::optional<platform::screens::Rect>& frame,
                                              std::uint64_t pid);

// Start-up: the orb panel takes clicks only inside the shape, and a double click or a secondary
// click on the panel itself (its page hidden) shows the chat or the status menu.
void attach_orb_panel(MainThread& main, AppState& state);

// Orders the orb panel out and hides its web view.
void hide_orb_panel(AppState& state);

// Puts the chosen companion into the orb panel: its size, its shape, its page (loaded when a
// plugin change asks for it) and the panel's visibility; without one the orb goes away.
void show_chosen_companion(MainThread& main, AppState& state, bool plugin_change,
                           bool force_reload);

// Writes the orb panel's origin, rounded, to "window-position.json" (replaced atomically, no
// symbolic link followed); failures are ignored.
void save_orb_position(AppState& state);

}  // namespace kesu::desktop_shell
