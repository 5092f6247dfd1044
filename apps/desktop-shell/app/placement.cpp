#include "desktop-shell/app/placement.h"

#include <algorithm>

namespace kesu::desktop_shell {

Rect screen_visible_frame(platform::screens::Screens& screens,
                          platform::shell_windows::Window* window) {
  const auto all = screens.screens();
  std::optional<std::size_t> chosen;
  if (window) chosen = window->screen();
  if (!chosen || *chosen >= all.size()) chosen = screens.main_screen();
  if (!chosen || *chosen >= all.size()) {
    if (all.empty()) return kFallbackVisibleFrame;
    chosen = 0;
  }
  return all[*chosen].visible;
}

namespace {

// o' = min(vo + max(vs - s', 0), max(vo, o)) with s' = min(max(s, 0), max(vs, 0)).
std::pair<double, double> fit_axis(double origin, double size, double visible_origin,
                                   double visible_size) {
  const double fitted = std::min(std::max(size, 0.0), std::max(visible_size, 0.0));
  const double moved = std::min(visible_origin + std::max(visible_size - fitted, 0.0),
                                std::max(visible_origin, origin));
  return {moved, fitted};
}

}  // namespace

Rect fit_rect_into(const Rect& frame, const Rect& visible) {
  const auto [x, width] = fit_axis(frame.x, frame.width, visible.x, visible.width);
  const auto [y, height] = fit_axis(frame.y, frame.height, visible.y, visible.height);
  return {x, y, width, height};
}

void fit_window_to_screen(platform::screens::Screens& screens,
                          platform::shell_windows::Window* window) {
  if (!window) return;
  const Rect visible = screen_visible_frame(screens, window);
  window->set_frame(fit_rect_into(window->frame(), visible));
}

}  // namespace kesu::desktop_shell
