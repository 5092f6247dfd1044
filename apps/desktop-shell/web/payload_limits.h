// Bounds on the two page messages that carry lists: the areas a click-through surface keeps
// interactive (surface_interactive_rects) and the market sources the page asks to store
// (market_sources_save). The intake (page_intake.h) drops a message whose list fails; the store
// still validates what it saves.
//
//   if (!rects_acceptable(m.rects)) return std::nullopt;   // dropped, unanswered
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "desktop-shell/messages/surface.h"
#include "desktop-shell/records/market_sources.h"

namespace kesu::desktop_shell {

inline constexpr std::size_t kMaxInteractiveRects = 24;
// Every edge of a rectangle lies within this distance of the content's corner.
inline constexpr float kMaxRectCoordinate = 32768.0f;
inline constexpr std::size_t kMaxMarketSources = 16;

// Whether `text` holds a NUL byte, which the texts of the page messages never may.
[[nodiscard]] inline bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// At most 24 rectangles, each with finite edges of absolute value at most 32768, left below
// right and top below bottom. The empty list passes.
[[nodiscard]] bool rects_acceptable(std::span<const message::InteractiveRect> rects);

// At most 16 entries, each with `id` at most 64 bytes, `name` at most 60 characters, `url` at
// most 2048 bytes, `public_key_b64` (when given) at most 128 bytes, and no NUL in id, name or url.
// Empty texts pass: the store's own rules apply when the sources are saved.
[[nodiscard]] bool market_sources_acceptable(std::span<const MarketSourceRecord> sources);

}  // namespace kesu::desktop_shell
