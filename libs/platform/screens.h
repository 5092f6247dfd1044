// The screens the desktop shell places its windows on: each screen's whole frame and its visible
// frame (without panels and docks), in points, with the origin at the bottom left of the primary
// screen and y growing upwards, as the shell's placement rules count. A backend whose system
// counts from the top left converts.
//
//   auto all = toolkit.screens();                   // empty: no screen known
//   auto main = toolkit.main_screen();              // index into all, or none
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

namespace kesu::platform::screens {

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Screen {
  Rect frame;
  Rect visible;  // the work area
};

class Screens {
 public:
  virtual ~Screens() = default;
  [[nodiscard]] virtual std::vector<Screen> screens() = 0;
  // The screen with the focused window (the primary screen when none has it); none without
  // screens.
  [[nodiscard]] virtual std::optional<std::size_t> main_screen() = 0;
};

}  // namespace kesu::platform::screens

namespace kesu::platform::screens {

// The index of the screen a frame overlaps most, or none when it overlaps none.
[[nodiscard]] inline std::optional<std::size_t> screen_of(const Rect& frame,
                                                          const std::vector<Screen>& all) {
  std::optional<std::size_t> best;
  double best_area = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Rect& s = all[i].frame;
    const double w = std::min(frame.x + frame.width, s.x + s.width) - std::max(frame.x, s.x);
    const double h = std::min(frame.y + frame.height, s.y + s.height) - std::max(frame.y, s.y);
    if (w > 0 && h > 0 && w * h > best_area) {
      best_area = w * h;
      best = i;
    }
  }
  return best;
}

}  // namespace kesu::platform::screens
