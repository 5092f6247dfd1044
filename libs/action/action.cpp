#include "action/action.h"

#include <algorithm>
#include <cstdlib>

#include "base/hex.h"
#include "base/text.h"

namespace kesu::action {
namespace {

template <class Enum, std::size_t N>
std::optional<Enum> lookup(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

// --- Key rules -------------------------------------------------------------------------------

using ModifierSet = unsigned;  // bit i set when Modifier i is present

constexpr ModifierSet bit(Modifier m) {
  return 1u << static_cast<unsigned>(m);
}

ModifierSet set_of(const std::vector<Modifier>& modifiers) {
  ModifierSet set = 0;
  for (Modifier m : modifiers) set |= bit(m);
  return set;
}

bool is_named(const Key& key, NamedKey named) {
  return key.named() == named;
}

bool is_char(const Key& key, std::u32string_view chars) {
  auto c = key.scalar();
  return c && chars.find(*c) != std::u32string_view::npos;
}

// The shortcuts macOS keeps for itself (Mission Control, app switching, Spotlight, log out,
// force quit, screenshots); "only" means no other modifier is present.
bool is_macos_reserved(const std::vector<Modifier>& modifiers, const Key& key) {
  if (is_named(key, NamedKey::Meta)) return true;
  const ModifierSet set = set_of(modifiers);
  const ModifierSet control = bit(Modifier::Control), meta = bit(Modifier::Meta);
  const ModifierSet shift = bit(Modifier::Shift), alt = bit(Modifier::Alt);
  if (set == control) {
    return is_named(key, NamedKey::Up) || is_named(key, NamedKey::Down) ||
           is_named(key, NamedKey::Left) || is_named(key, NamedKey::Right);
  }
  if ((set == meta || set == (meta | shift)) && is_named(key, NamedKey::Tab)) return true;
  if (set == meta && is_named(key, NamedKey::Space)) return true;
  if (set == (meta | control) && is_char(key, U"qQ")) return true;
  if (set == (meta | alt) && is_named(key, NamedKey::Escape)) return true;
  if (set == (meta | shift) && is_char(key, U"345")) return true;
  return false;
}

bool is_reserved(std::string_view platform, const std::vector<Modifier>& modifiers,
                 const Key& key) {
  if (platform == "macos") return is_macos_reserved(modifiers, key);
  return is_named(key, NamedKey::Meta) || (set_of(modifiers) & bit(Modifier::Meta)) != 0;
}

// --- Grids -----------------------------------------------------------------------------------

// Where a rectangle lies inside a frame, once every check has passed.
struct Placement {
  std::size_t left = 0;  // first pixel column inside the frame
  std::size_t top = 0;
  std::size_t columns = 0;  // cells across
  std::size_t rows = 0;     // cells down
  std::size_t stride = 0;   // bytes per frame row
};

std::optional<Placement> place(std::span<const std::uint8_t> frame, std::uint32_t width,
                               std::uint32_t height, std::int32_t origin_x, std::int32_t origin_y,
                               const Rect& rect) {
  std::uint64_t pixels = 0, bytes = 0;
  if (__builtin_mul_overflow(std::uint64_t{width}, std::uint64_t{height}, &pixels) ||
      __builtin_mul_overflow(pixels, std::uint64_t{4}, &bytes) || bytes != frame.size()) {
    return std::nullopt;
  }
  std::int32_t lx = 0, ly = 0;
  if (__builtin_sub_overflow(rect.x, origin_x, &lx) ||
      __builtin_sub_overflow(rect.y, origin_y, &ly)) {
    return std::nullopt;
  }
  if (lx < 0 || ly < 0 || rect.width < 0 || rect.height < 0) return std::nullopt;
  if (std::int64_t{lx} + rect.width > std::int64_t{width} ||
      std::int64_t{ly} + rect.height > std::int64_t{height}) {
    return std::nullopt;
  }
  if (rect.width % 4 != 0 || rect.height % 4 != 0) return std::nullopt;
  return Placement{static_cast<std::size_t>(lx), static_cast<std::size_t>(ly),
                   static_cast<std::size_t>(rect.width / 4),
                   static_cast<std::size_t>(rect.height / 4), std::size_t{width} * 4};
}

// One byte a cell: the mean of floor((299 R + 587 G + 114 B) / 1000) over its 16 pixels.
std::vector<std::uint8_t> luma_grid(std::span<const std::uint8_t> frame, const Placement& p) {
  std::vector<std::uint8_t> grid(p.columns * p.rows);
  std::vector<std::uint32_t> sums(p.columns);
  for (std::size_t r = 0; r < p.rows; ++r) {
    std::fill(sums.begin(), sums.end(), 0);
    for (std::size_t j = 0; j < 4; ++j) {
      const std::uint8_t* px = frame.data() + (p.top + 4 * r + j) * p.stride + p.left * 4;
      for (std::size_t c = 0; c < p.columns; ++c) {
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < 4; ++i, px += 4) {
          sum += (299u * px[0] + 587u * px[1] + 114u * px[2]) / 1000u;
        }
        sums[c] += sum;
      }
    }
    for (std::size_t c = 0; c < p.columns; ++c) {
      grid[r * p.columns + c] = static_cast<std::uint8_t>(sums[c] / 16);
    }
  }
  return grid;
}

// Three bytes a cell: the mean red, green and blue of its 16 pixels.
std::vector<std::uint8_t> colour_grid(std::span<const std::uint8_t> frame, const Placement& p) {
  std::vector<std::uint8_t> grid(p.columns * p.rows * 3);
  std::vector<std::uint32_t> sums(p.columns * 3);
  for (std::size_t r = 0; r < p.rows; ++r) {
    std::fill(sums.begin(), sums.end(), 0);
    for (std::size_t j = 0; j < 4; ++j) {
      const std::uint8_t* px = frame.data() + (p.top + 4 * r + j) * p.stride + p.left * 4;
      for (std::size_t c = 0; c < p.columns; ++c) {
        for (std::size_t i = 0; i < 4; ++i, px += 4) {
          sums[3 * c] += px[0];
          sums[3 * c + 1] += px[1];
          sums[3 * c + 2] += px[2];
        }
      }
    }
    for (std::size_t k = 0; k < sums.size(); ++k) {
      grid[r * p.columns * 3 + k] = static_cast<std::uint8_t>(sums[k] / 16);
    }
  }
  return grid;
}

// Cells of width/4 by height/4, as the width and height may be anything: truncating division,
// the product in 64 bits (it cannot overflow there) and 0 when negative.
std::int64_t cell_count(std::int32_t width, std::int32_t height) {
  std::int64_t n = std::int64_t{width / 4} * std::int64_t{height / 4};
  return n < 0 ? 0 : n;
}

// The hexadecimal grid decoded into exactly n bytes, or none.
std::optional<std::vector<std::uint8_t>> decode_grid(std::string_view text, std::int64_t n) {
  if (static_cast<std::uint64_t>(n) * 2 != text.size()) return std::nullopt;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
  if (!base::hex::decode_into(text, out)) return std::nullopt;
  return out;
}

bool differs(std::uint8_t a, std::uint8_t b, int limit) {
  return std::abs(int{a} - int{b}) > limit;
}

constexpr int kLumaLimit = 24;
constexpr int kColourLimit = 44;

// The recorded and the current luma grid over the region's rectangle, both non-empty.
struct LumaPair {
  std::vector<std::uint8_t> recorded;
  std::vector<std::uint8_t> current;
};

std::optional<LumaPair> luma_pair(const DecisionRegion& region, std::span<const std::uint8_t> frame,
                                  std::uint32_t width, std::uint32_t height, std::int32_t origin_x,
                                  std::int32_t origin_y) {
  const std::int64_t n = cell_count(region.rect.width, region.rect.height);
  auto recorded = decode_grid(region.luma, n);
  if (!recorded) return std::nullopt;
  auto placement = place(frame, width, height, origin_x, origin_y, region.rect);
  if (!placement) return std::nullopt;
  auto current = luma_grid(frame, *placement);
  if (current.size() != recorded->size() || current.empty()) return std::nullopt;
  return LumaPair{std::move(*recorded), std::move(current)};
}

bool within_cell_limits(std::int32_t size, std::int32_t low, std::int32_t high) {
  return size >= low && size <= high && size % 4 == 0;
}

}  // namespace

std::optional<Modifier> modifier_from_name(std::string_view name) {
  return lookup<Modifier>(kModifierNames, name);
}

std::optional<MouseButton> mouse_button_from_name(std::string_view name) {
  return lookup<MouseButton>(kMouseButtonNames, name);
}

std::optional<Key> Key::from_scalar(char32_t scalar) {
  if (!base::text::is_scalar_value(scalar)) return std::nullopt;
  return Key(Checked{}, static_cast<std::uint32_t>(scalar));
}

std::optional<Key> Key::from_code(std::uint32_t code) {
  if (code >= kNamedBase) {
    if (code - kNamedBase >= kNamedKeyNames.size()) return std::nullopt;
    return Key(Checked{}, code);
  }
  return from_scalar(static_cast<char32_t>(code));
}

std::optional<Key> Key::from_canonical(std::string_view text) {
  if (auto named = lookup<NamedKey>(kNamedKeyNames, text)) return Key(*named);
  auto first = base::text::decode_first(text);
  if (!first || first->length != text.size()) return std::nullopt;
  return Key(Checked{}, static_cast<std::uint32_t>(first->scalar));
}

std::string Key::canonical() const {
  if (auto n = named()) return std::string(kNamedKeyNames[static_cast<std::size_t>(*n)]);
  std::string out;
  base::text::append_utf8(out, static_cast<char32_t>(code_));
  return out;
}

bool Action::is_system_shortcut_for_platform(std::string_view platform) const {
  if (const auto* press = std::get_if<PressKey>(&kind)) return is_named(press->key, NamedKey::Meta);
  if (const auto* press = std::get_if<PressModifiedKey>(&kind)) {
    return is_reserved(platform, press->modifiers, press->key);
  }
  if (const auto* hold = std::get_if<HoldKey>(&kind)) {
    return is_reserved(platform, hold->modifiers, hold->key);
  }
  return false;
}

std::expected<void, std::string> DecisionRegion::validate() const {
  const auto invalid = std::unexpected(std::string(kInvalidDecisionRegion));
  if (!within_cell_limits(rect.width, 4, 96) || !within_cell_limits(rect.height, 4, 96)) {
    return invalid;
  }
  if (!decode_grid(luma, cell_count(rect.width, rect.height))) return invalid;
  if (!core_rgb) {
    if (core_rect) return invalid;
    return {};
  }
  if (!core_rect) return invalid;
  const Rect& core = *core_rect;
  std::int32_t right = 0, bottom = 0, core_right = 0, core_bottom = 0;
  if (__builtin_add_overflow(rect.x, rect.width, &right) ||
      __builtin_add_overflow(rect.y, rect.height, &bottom) ||
      __builtin_add_overflow(core.x, core.width, &core_right) ||
      __builtin_add_overflow(core.y, core.height, &core_bottom)) {
    return invalid;
  }
  if (!within_cell_limits(core.width, 4, 32) || !within_cell_limits(core.height, 4, 32)) {
    return invalid;
  }
  if (core.x < rect.x || core.y < rect.y || core_right > right || core_bottom > bottom) {
    return invalid;
  }
  if (!decode_grid(*core_rgb, cell_count(core.width, core.height) * 3)) return invalid;
  return {};
}

std::optional<float> DecisionRegion::changed_share(std::span<const std::uint8_t> frame,
                                                   std::uint32_t width, std::uint32_t height,
                                                   std::int32_t origin_x,
                                                   std::int32_t origin_y) const {
  auto grids = luma_pair(*this, frame, width, height, origin_x, origin_y);
  if (!grids) return std::nullopt;
  std::size_t changed = 0;
  for (std::size_t i = 0; i < grids->current.size(); ++i) {
    changed += differs(grids->recorded[i], grids->current[i], kLumaLimit);
  }
  return static_cast<float>(changed) / static_cast<float>(grids->current.size());
}

std::optional<float> DecisionRegion::core_changed_share(std::span<const std::uint8_t> frame,
                                                        std::uint32_t width, std::uint32_t height,
                                                        std::int32_t origin_x,
                                                        std::int32_t origin_y) const {
  if (core_rect.has_value() != core_rgb.has_value()) return std::nullopt;

  if (core_rect) {
    const Rect& core = *core_rect;
    if (core.width <= 0 || core.height <= 0 || core.width % 4 != 0 || core.height % 4 != 0) {
      return std::nullopt;
    }
    const std::int64_t n = cell_count(core.width, core.height);
    auto recorded = decode_grid(*core_rgb, n * 3);
    if (!recorded) return std::nullopt;
    auto placement = place(frame, width, height, origin_x, origin_y, core);
    if (!placement) return std::nullopt;
    auto current = colour_grid(frame, *placement);
    if (current.size() != recorded->size() || current.empty()) return std::nullopt;
    std::size_t changed = 0;
    for (std::size_t i = 0; i < current.size(); i += 3) {
      changed += differs((*recorded)[i], current[i], kColourLimit) ||
                 differs((*recorded)[i + 1], current[i + 1], kColourLimit) ||
                 differs((*recorded)[i + 2], current[i + 2], kColourLimit);
    }
    return static_cast<float>(changed) / static_cast<float>(n);
  }

  // Without core data: the centre window of at most 8 by 8 luma cells.
  auto grids = luma_pair(*this, frame, width, height, origin_x, origin_y);
  if (!grids) return std::nullopt;
  const auto columns = static_cast<std::size_t>(rect.width / 4);
  const auto rows = static_cast<std::size_t>(rect.height / 4);
  const std::size_t window_columns = std::min<std::size_t>(columns, 8);
  const std::size_t window_rows = std::min<std::size_t>(rows, 8);
  const std::size_t first_column = (columns - window_columns) / 2;
  const std::size_t first_row = (rows - window_rows) / 2;
  std::size_t changed = 0;
  for (std::size_t r = first_row; r < first_row + window_rows; ++r) {
    for (std::size_t c = first_column; c < first_column + window_columns; ++c) {
      const std::size_t i = r * columns + c;
      changed += differs(grids->recorded[i], grids->current[i], kLumaLimit);
    }
  }
  return static_cast<float>(changed) / static_cast<float>(window_columns * window_rows);
}

}  // namespace kesu::action
