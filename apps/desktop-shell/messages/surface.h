// Surface messages: a surface plugin's page sets its window's look and behaviour, switches
// click-through, reports a modal dialog and the areas that stay interactive, or drops the values
// pages have set.
//
// Decoding checks kinds, not ranges: the percentages and the rectangles are checked by the
// page-message handling and the surface store. The material and the frame style are read by
// their enumerations' own descriptions (records/surface.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "desktop-shell/messages/kind.h"
#include "desktop-shell/records/surface.h"

namespace kesu::desktop_shell::message {

// Drop the surface values pages have set, shown and stored alike.
struct SurfaceReset {
  bool operator==(const SurfaceReset&) const = default;
};

// The nine members of a SurfaceSpec (with this message's own defaults), then whether
// click-through is engaged and whether the values are stored as the surface's settings (true) or
// only applied to the shown surface.
struct SurfaceUpdate {
  SurfaceMaterial material = SurfaceMaterial::None;
  SurfaceChrome chrome = SurfaceChrome::Standard;
  std::uint8_t opacity = 0;  // percentages
  std::uint8_t window_opacity = 100;
  std::optional<std::uint8_t> idle_opacity;
  bool hover_solidify = true;
  bool hide_chrome_text = false;
  bool always_on_top = false;
  bool click_through = false;
  bool engage_click_through = false;
  bool persist = true;
  bool operator==(const SurfaceUpdate&) const = default;
};

constexpr auto json_record(json::For<SurfaceUpdate>) {
  using T = SurfaceUpdate;
  constexpr unsigned d = json::defaulted;
  return described_kind<T>("Message::SurfaceUpdate", json::field("material", &T::material),
                           json::field("chrome", &T::chrome), json::field("opacity", &T::opacity),
                           json::field("window_opacity", &T::window_opacity, d),
                           json::field("idle_opacity", &T::idle_opacity, d),
                           json::field("hover_solidify", &T::hover_solidify, d),
                           json::field("hide_chrome_text", &T::hide_chrome_text, d),
                           json::field("always_on_top", &T::always_on_top, d),
                           json::field("click_through", &T::click_through, d),
                           json::field("engage_click_through", &T::engage_click_through, d),
                           json::field("persist", &T::persist, d));
}

struct SurfaceClickThrough {
  bool active = false;
  bool operator==(const SurfaceClickThrough&) const = default;
};

constexpr auto json_record(json::For<SurfaceClickThrough>) {
  return described_kind<SurfaceClickThrough>("Message::SurfaceClickThrough",
                                             json::field("active", &SurfaceClickThrough::active));
}

struct SurfaceModalState {
  bool open = false;
  bool operator==(const SurfaceModalState&) const = default;
};

constexpr auto json_record(json::For<SurfaceModalState>) {
  return described_kind<SurfaceModalState>("Message::SurfaceModalState",
                                           json::field("open", &SurfaceModalState::open));
}

// Left, top, right and bottom edge in points from the top-left corner of the surface window's
// content area, y growing downward; any numbers, held as the nearest float (beyond float's range,
// an infinity that the later checks refuse). No bound or order is applied here.
using InteractiveRect = std::array<float, 4>;

// The areas that stay interactive while clicks pass through, in the page's order, and whether
// one of the page's text inputs has the keyboard focus.
struct SurfaceInteractiveRects {
  std::vector<InteractiveRect> rects;
  bool input_focused = false;
  bool operator==(const SurfaceInteractiveRects&) const = default;
};

constexpr auto json_record(json::For<SurfaceInteractiveRects>) {
  using T = SurfaceInteractiveRects;
  return described_kind<T>("Message::SurfaceInteractiveRects", json::field("rects", &T::rects),
                           json::field("input_focused", &T::input_focused, json::defaulted));
}

}  // namespace kesu::desktop_shell::message
