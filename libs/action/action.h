// The action model: the input actions the service asks the device agent to perform, the keys,
// modifiers and buttons they name, and the decision region that records what the service saw
// when it chose an action.
//
// Actions and regions are plain values; their JSON forms are written and read elsewhere with
// the name tables below. The agent asks Action::is_system_shortcut_for_platform before it runs
// a key action, and compares the current frame with the region's grids before it acts:
//
//   if (action.is_system_shortcut_for_platform("macos")) return refuse();
//   auto share = region.changed_share(frame_rgba, width, height, origin_x, origin_y);
//   if (!share || *share > limit) return refuse();
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kesu::action {

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};

// Stored as one byte 0 to 3, in this order.
enum class Modifier : std::uint8_t { Alt, Control, Meta, Shift };
inline constexpr std::array<std::string_view, 4> kModifierNames = {"alt", "control", "meta",
                                                                   "shift"};

// Stored as one byte 0 to 4, in this order.
enum class MouseButton : std::uint8_t { Left, Right, Middle, Back, Forward };
inline constexpr std::array<std::string_view, 5> kMouseButtonNames = {"left", "right", "middle",
                                                                      "back", "forward"};

[[nodiscard]] constexpr std::string_view name_of(Modifier m) {
  return kModifierNames[static_cast<std::size_t>(m)];
}
[[nodiscard]] constexpr std::string_view name_of(MouseButton b) {
  return kMouseButtonNames[static_cast<std::size_t>(b)];
}
// Exact, case-sensitive lookups of the names above.
[[nodiscard]] std::optional<Modifier> modifier_from_name(std::string_view name);
[[nodiscard]] std::optional<MouseButton> mouse_button_from_name(std::string_view name);

// The named keys, in the order of their codes (Key::kNamedBase + index).
// clang-format off
enum class NamedKey : std::uint8_t {
  Alt, Backspace, CapsLock, Control, Delete, Down, End, Enter,                // 0-7
  Escape, F1, F2, F3, F4, F5, F6, F7,                                         // 8-15
  F8, F9, F10, F11, F12, Home, Left, Meta,                                    // 16-23
  PageDown, PageUp, Right, Shift, Space, Tab, Up,                             // 24-30
};
// Each named key's canonical name, its only text form.
inline constexpr std::array<std::string_view, 31> kNamedKeyNames = {
    "alt", "backspace", "caps_lock", "control", "delete", "down", "end", "enter",
    "escape", "f1", "f2", "f3", "f4", "f5", "f6", "f7",
    "f8", "f9", "f10", "f11", "f12", "home", "left", "meta",
    "page_down", "page_up", "right", "shift", "space", "tab", "up"};
// clang-format on
static_assert(kNamedKeyNames.size() == static_cast<std::size_t>(NamedKey::Up) + 1);

// One key: a Unicode scalar value (code 0 to 0x10FFFF, surrogates excluded; upper and lower case
// distinct) or a named key (code 0x110000 + its index). Every Key holds one of the two.
class Key {
 public:
  static constexpr std::uint32_t kNamedBase = 0x110000;

  constexpr Key(NamedKey named) : code_(kNamedBase + static_cast<std::uint32_t>(named)) {}
  // None for a surrogate or a value above 0x10FFFF.
  [[nodiscard]] static std::optional<Key> from_scalar(char32_t scalar);
  // None for a code that is neither a scalar value nor a named key.
  [[nodiscard]] static std::optional<Key> from_code(std::uint32_t code);
  // A canonical name (exact bytes, case-sensitive, untrimmed) gives its named key; otherwise a
  // text of exactly one Unicode scalar gives that scalar; anything else gives none.
  [[nodiscard]] static std::optional<Key> from_canonical(std::string_view text);

  [[nodiscard]] constexpr std::uint32_t code() const { return code_; }
  [[nodiscard]] constexpr bool is_named() const { return code_ >= kNamedBase; }
  [[nodiscard]] constexpr std::optional<NamedKey> named() const {
    if (!is_named()) return std::nullopt;
    return static_cast<NamedKey>(code_ - kNamedBase);
  }
  [[nodiscard]] constexpr std::optional<char32_t> scalar() const {
    if (is_named()) return std::nullopt;
    return static_cast<char32_t>(code_);
  }
  // The canonical name of a named key, or the UTF-8 of the scalar.
  [[nodiscard]] std::string canonical() const;

  constexpr bool operator==(const Key&) const = default;

 private:
  struct Checked {};
  constexpr Key(Checked, std::uint32_t code) : code_(code) {}
  std::uint32_t code_;
};

struct Action {
  struct ClickAt {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const ClickAt&) const = default;
  };
  struct DoubleClickAt {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const DoubleClickAt&) const = default;
  };
  struct MoveTo {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const MoveTo&) const = default;
  };
  struct DragPath {
    std::vector<Point> points;
    bool operator==(const DragPath&) const = default;
  };
  struct TypeText {
    std::string text;
    std::optional<std::uint64_t> interval_ms;
    bool operator==(const TypeText&) const = default;
  };
  struct PressKey {
    Key key;
    bool operator==(const PressKey&) const = default;
  };
  struct PressModifiedKey {
    std::vector<Modifier> modifiers;  // may be empty and may repeat a value
    Key key;
    bool operator==(const PressModifiedKey&) const = default;
  };
  struct MouseClickAt {
    std::int32_t x = 0;
    std::int32_t y = 0;
    MouseButton button = MouseButton::Left;
    std::uint8_t clicks = 0;
    std::vector<Modifier> modifiers;
    bool operator==(const MouseClickAt&) const = default;
  };
  struct MouseDragPath {
    std::vector<Point> points;
    MouseButton button = MouseButton::Left;
    std::vector<Modifier> modifiers;
    bool operator==(const MouseDragPath&) const = default;
  };
  struct Scroll {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t horizontal = 0;
    std::int32_t vertical = 0;
    std::vector<Modifier> modifiers;
    bool operator==(const Scroll&) const = default;
  };
  struct HoldKey {
    Key key;
    std::vector<Modifier> modifiers;
    std::uint64_t duration_ms = 0;
    bool operator==(const HoldKey&) const = default;
  };
  struct HoldMouseAt {
    std::int32_t x = 0;
    std::int32_t y = 0;
    MouseButton button = MouseButton::Left;
    std::vector<Modifier> modifiers;
    std::uint64_t duration_ms = 0;
    bool operator==(const HoldMouseAt&) const = default;
  };

  // The twelve kinds; the index of each is its position in the JSON tag list.
  using Kind =
      std::variant<ClickAt, DoubleClickAt, MoveTo, DragPath, TypeText, PressKey, PressModifiedKey,
                   MouseClickAt, MouseDragPath, Scroll, HoldKey, HoldMouseAt>;
  // Initialised from ClickAt{} rather than by Kind's own default constructor: Kind is complete
  // before the member initialisers of the kinds are, so the compiler deems it not
  // default-constructible, and an Action could not be built empty (as readers do) at all.
  Kind kind = ClickAt{};

  bool operator==(const Action&) const = default;

  // True when this is a key action that the named platform keeps for itself ("macos" for the
  // agent); such an action is never injected.
  [[nodiscard]] bool is_system_shortcut_for_platform(std::string_view platform) const;
};

// x, y, width, height in the coordinate space of the frames the region is compared with.
struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const Rect&) const = default;
};

inline constexpr std::string_view kInvalidDecisionRegion = "invalid_decision_region";

// What the service saw when it chose an action: the luma grid over rect (cells of 4x4 pixels,
// one byte each, as hexadecimal text in either letter case) and, optionally, the colour grid
// (three bytes a cell) over a smaller core rectangle. Frames compared with it are RGBA, 4 bytes
// a pixel, rows from the top, placed at (origin_x, origin_y) in the rectangle's space.
struct DecisionRegion {
  Rect rect;
  std::string luma;
  std::optional<Rect> core_rect;
  std::optional<std::string> core_rgb;

  bool operator==(const DecisionRegion&) const = default;

  // Success, or kInvalidDecisionRegion.
  [[nodiscard]] std::expected<void, std::string> validate() const;

  // Share of luma cells that changed by 25 or more, from 0.0 to 1.0; none when the grids cannot
  // be compared. Does not validate the region first.
  [[nodiscard]] std::optional<float> changed_share(std::span<const std::uint8_t> frame,
                                                   std::uint32_t width, std::uint32_t height,
                                                   std::int32_t origin_x,
                                                   std::int32_t origin_y) const;
  // Share of core colour cells whose largest channel changed by 45 or more; without core data,
  // the share of changed luma cells in the centre window of up to 8x8 cells. Does not validate.
  [[nodiscard]] std::optional<float> core_changed_share(std::span<const std::uint8_t> frame,
                                                        std::uint32_t width, std::uint32_t height,
                                                        std::int32_t origin_x,
                                                        std::int32_t origin_y) const;
};

}  // namespace kesu::action
