#include "desktop-shell/web/payload_limits.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "base/text.h"

namespace kesu::desktop_shell {
namespace {

bool within_bounds(float v) {
  return std::isfinite(v) && std::fabs(v) <= kMaxRectCoordinate;
}

bool source_acceptable(const MarketSourceRecord& s) {
  if (s.id.size() > 64 || base::text::count_scalars(s.name) > 60 || s.url.size() > 2048) {
    return false;
  }
  if (s.public_key_b64 && s.public_key_b64->size() > 128) return false;
  return !has_nul(s.id) && !has_nul(s.name) && !has_nul(s.url);
}

}  // namespace

bool rects_acceptable(std::span<const message::InteractiveRect> rects) {
  if (rects.size() > kMaxInteractiveRects) return false;
  return std::all_of(rects.begin(), rects.end(), [](const message::InteractiveRect& r) {
    const auto [left, top, right, bottom] = r;
    return within_bounds(left) && within_bounds(top) && within_bounds(right) && left < right &&
           top < bottom && within_bounds(bottom);
  });
}

bool market_sources_acceptable(std::span<const MarketSourceRecord> sources) {
  return sources.size() <= kMaxMarketSources &&
         std::all_of(sources.begin(), sources.end(), source_acceptable);
}

}  // namespace kesu::desktop_shell
