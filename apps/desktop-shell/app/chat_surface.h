// The chat window's surface: which surface settings are in effect (the active surface plugin's, the
// user's stored override, or an unsaved preview), the ChatPresentation derived from it and the
// page's state, and applying that to the chat window, its web view and the orb. Ambient mode (a
// borderless, fully clear, click-through chat stretched over its screen's visible frame while
// the orb is hidden) and its switch with the interactive mode live here, as do the pointer watch
// that lets clicks reach the interactive parts of a click-through page and the two views the
// chat page draws itself with (theme and surface).
//
//   ops::apply_chat_appearance(main, state);   // after anything that feeds the presentation
//   ops::toggle_ambient_mode(main, state);      // the fixed shortcut, the status menu
//
// Main thread only, on the borrowed state.
#pragma once

#include <optional>

#include "desktop-shell/app/app_state.h"
#include "desktop-shell/app/chat_presentation.h"
#include "desktop-shell/app/main_thread.h"
#include <nlohmann/json.hpp>

namespace kesu::desktop_shell {

// What the presentation depends on besides the surface settings.
struct PresentationInputs {
  bool page_ready = false;
  bool page_failed = false;
  bool modal_active = false;
  bool pointer_over_interactive = false;
  bool input_focused = false;
};

// The presentation of the settings in effect (none: the plain one) for the page's state.
[[nodiscard]] ChatPresentation compute_chat_presentation(const std::optional<SurfaceSpec>& spec,
                                                         const PresentationInputs& inputs);
// The window's look for a presentation.
[[nodiscard]] platform::shell_windows::Look window_look(const ChatPresentation& presentation);
// Whether surface settings are the ambient kind: click-through, borderless and opacity 0.
[[nodiscard]] bool ambient_spec(const SurfaceSpec& spec);
// Turns ambient mode on or off in place: floating click-through without chrome, a clear material
// and no page opacity when it was nearly opaque; or back to a standard window, opaque when it was
// see-through. Other settings stay.
void set_ambient(SurfaceSpec& spec, bool on);
// The override the ambient switch stores for the settings in effect.
[[nodiscard]] SurfaceSpec ambient_switch_spec(const SurfaceSpec& spec);
// The frame the chat window takes when ambient mode ends without a saved frame: its default
// size clamped between 480 × 360 and the visible size, centred in the visible frame.
[[nodiscard]] platform::screens::Rect ambient_leave_frame(const platform::screens::Rect& visible);
// Whether the pointer at (x, y) of the page (from the content's top left) is over an interactive
// part of a content of that size: inside a rectangle grown by 12, or without rectangles, the
// top-right corner 280 × 112.
[[nodiscard]] bool pointer_over_interactive_at(double x, double y, double width, double height,
                                               const std::vector<std::array<float, 4>>& rects);

// The page's values: {"type":"theme","theme":...} and {"type":"surface","surface":...}.
[[nodiscard]] nlohmann::json theme_view(AppState& state);
[[nodiscard]] nlohmann::json surface_view(AppState& state);

namespace ops {

// The active surface, resolved once and cached until dropped.
[[nodiscard]] std::optional<EffectiveSurface> resolve_effective_surface(AppState& state);
// The preview while one is set, else the active surface's settings; none without a surface.
[[nodiscard]] std::optional<SurfaceSpec> effective_surface_spec(AppState& state);
[[nodiscard]] ChatPresentation compute_chat_presentation(AppState& state);
// Ambient mode holds: ambient settings in effect on a ready page that has not failed.
[[nodiscard]] bool ambient_mode(AppState& state);
void update_ambient_frame(MainThread& main, AppState& state);
void update_pointer_watch(MainThread& main, AppState& state);
void toggle_ambient_mode(MainThread& main, AppState& state);

}  // namespace ops
}  // namespace kesu::desktop_shell
