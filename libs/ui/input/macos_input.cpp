#include "ui/input/macos_input.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <type_traits>
#include <unordered_map>

#include "platform/accessibility.h"
#include "platform/capture_clock.h"
#include "ui/capture/pacing.h"
#include "ui/capture/topology.h"
#include "ui/input/input_sequence.h"
#include "ui/input/text_input.h"

namespace kesu::ui::live_input {
namespace {

namespace ep = platform::event_post;
namespace kl = platform::keyboard_layout;

// Named keys' virtual key codes, by index.
constexpr std::uint16_t kNamedCodes[31] = {58,  51,  57,  59,  117, 125, 119, 36,  53,  122, 120,
                                           99,  118, 96,  97,  98,  100, 101, 109, 103, 111, 115,
                                           123, 55,  121, 116, 124, 56,  49,  48,  126};

// The event flag a named key carries while held, or 0.
std::uint64_t named_flag(std::uint32_t index) {
  switch (index) {
    case 0:
      return 0x80000;  // alt
    case 2:
      return 0x10000;  // caps_lock
    case 3:
      return 0x40000;  // control
    case 23:
      return 0x100000;  // meta
    case 27:
      return 0x20000;  // shift
    default:
      return 0;
  }
}

// The process's backends are chosen once, so they are looked up once.
ep::EventPost& poster() {
  static ep::EventPost& post = ep::event_post();
  return post;
}
bool trusted() {
  static auto& ax = platform::accessibility::accessibility();
  return ax.may_post_events();
}
Failure accessibility_refused() {
  return Failure::message(std::string(kAccessibilityRequired));
}

std::uint32_t press_type(std::uint8_t b) {
  return b == 0 ? ep::kLeftMouseDown : b == 1 ? ep::kRightMouseDown : ep::kOtherMouseDown;
}
std::uint32_t release_type(std::uint8_t b) {
  return b == 0 ? ep::kLeftMouseUp : b == 1 ? ep::kRightMouseUp : ep::kOtherMouseUp;
}
std::uint32_t drag_type(std::uint8_t b) {
  return b == 0 ? ep::kLeftMouseDragged : b == 1 ? ep::kRightMouseDragged : ep::kOtherMouseDragged;
}

// One return object (no copy of the optional): a reading built by the platform and copied
// again here cost a store-forwarding stall on every move of a drag.
std::optional<ep::Point> read_pointer() {
  auto p = poster().pointer_location();
  if (p && (!std::isfinite(p->x) || !std::isfinite(p->y))) p.reset();
  return p;
}

std::int32_t negate_saturating(std::int32_t v) {
  return v == std::numeric_limits<std::int32_t>::min() ? std::numeric_limits<std::int32_t>::max()
                                                       : -v;
}

// The fixed US table: unshifted and shifted characters by key code.
struct UsRow {
  std::uint16_t code;
  char unshifted;
  char shifted;  // 0: none
};
constexpr UsRow kUsTable[] = {
    {0, 'a', 'A'},   {1, 's', 'S'},  {2, 'd', 'D'},   {3, 'f', 'F'},  {4, 'h', 'H'},
    {5, 'g', 'G'},   {6, 'z', 'Z'},  {7, 'x', 'X'},   {8, 'c', 'C'},  {9, 'v', 'V'},
    {11, 'b', 'B'},  {12, 'q', 'Q'}, {13, 'w', 'W'},  {14, 'e', 'E'}, {15, 'r', 'R'},
    {16, 'y', 'Y'},  {17, 't', 'T'}, {18, '1', '!'},  {19, '2', '@'}, {20, '3', '#'},
    {21, '4', '$'},  {22, '6', '^'}, {23, '5', '%'},  {24, '=', '+'}, {25, '9', '('},
    {26, '7', '&'},  {27, '-', '_'}, {28, '8', '*'},  {29, '0', ')'}, {30, ']', '}'},
    {31, 'o', 'O'},  {32, 'u', 'U'}, {33, '[', '{'},  {34, 'i', 'I'}, {35, 'p', 'P'},
    {37, 'l', 'L'},  {38, 'j', 'J'}, {39, '\'', '"'}, {40, 'k', 'K'}, {41, ';', ':'},
    {42, '\\', '|'}, {43, ',', '<'}, {44, '/', '?'},  {45, 'n', 'N'}, {46, 'm', 'M'},
    {47, '.', '>'},  {49, ' ', 0},   {50, '`', '~'},
};

// The process-wide layout map: built at most once, never invalidated.
struct LayoutKeyMap {
  std::mutex mutex;
  std::optional<std::unordered_map<char16_t, UsKey>> map;
};
LayoutKeyMap& layout_key_map() {
  static auto* m = new LayoutKeyMap;
  return *m;
}

KeyPlan plan_of(UsKey k) {
  KeyPlan plan{{}, OwnedInput::key_code(k.code)};
  if (k.shift) plan.modifiers.push_back(OwnedInput::named(OwnedInput::kShift));
  return plan;
}

std::expected<KeyPlan, Failure> from_us_table(char32_t c) {
  if (auto k = us_key_for(c)) return plan_of(*k);
  return std::unexpected(Failure(InputFailureCode::CharacterRequiresTypeText));
}

}  // namespace

bool deadline_passed(Clock::time_point deadline) {
  // libstdc++'s steady clock is CLOCK_MONOTONIC, whose coarse twin counts on the same line.
  static_assert(std::is_same_v<Clock, std::chrono::steady_clock>);
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) == 0) {
    const Clock::time_point coarse{std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec))};
    if (coarse < deadline && deadline - coarse > kCoarseDeadlineMargin) return false;
  }
  return Clock::now() >= deadline;
}

std::atomic<std::uint64_t>& pending_pointer_move() {
  static std::atomic<std::uint64_t> value{0};
  return value;
}

bool OwnedInput::same_as(const OwnedInput& o) const {
  if (kind != o.kind) return false;
  if (is_mouse()) return (code & 0xff) == (o.code & 0xff);
  if (is_named()) return true;
  return code == o.code;
}

std::optional<std::uint16_t> named_key_code(std::uint32_t index) {
  if (index >= 31) return std::nullopt;
  return kNamedCodes[index];
}

std::optional<std::uint16_t> resolve_key_code(const OwnedInput& key) {
  if (key.is_named()) return named_key_code(key.kind);
  if (key.kind == OwnedInput::kKeyCode && key.code < 128)
    return static_cast<std::uint16_t>(key.code);
  return std::nullopt;
}

std::optional<std::uint16_t> twin_key_code(std::uint16_t code) {
  switch (code) {
    case 55:
      return 54;
    case 54:
      return 55;
    case 56:
      return 60;
    case 60:
      return 56;
    case 58:
      return 61;
    case 61:
      return 58;
    case 59:
      return 62;
    case 62:
      return 59;
    default:
      return std::nullopt;
  }
}

std::optional<UsKey> us_key_for(char32_t c) {
  for (const auto& row : kUsTable) {
    if (static_cast<char32_t>(static_cast<unsigned char>(row.unshifted)) == c)
      return UsKey{row.code, false};
    if (row.shifted && static_cast<char32_t>(static_cast<unsigned char>(row.shifted)) == c)
      return UsKey{row.code, true};
  }
  return std::nullopt;
}

std::vector<std::pair<char16_t, UsKey>> build_layout_key_map(kl::Layout& layout) {
  std::vector<std::pair<char16_t, UsKey>> entries;
  std::unordered_map<char16_t, bool> seen;
  const std::uint32_t states[2] = {kl::kNoModifier, kl::kShiftState};
  for (std::size_t s = 0; s < 2; ++s) {
    for (std::uint16_t code = 0; code < 128; ++code) {
      auto units = layout.translate(code, states[s]);
      if (!units || units->size() != 1) continue;
      if (seen.emplace((*units)[0], true).second)
        entries.emplace_back((*units)[0], UsKey{code, s == 1});
    }
  }
  return entries;
}

void reset_layout_key_map_for_tests() {
  auto& m = layout_key_map();
  std::lock_guard lock(m.mutex);
  m.map.reset();
}

std::expected<KeyPlan, Failure> key_plan_with(OwnedInput key, kl::KeyboardLayouts& layouts,
                                              bool main_thread) {
  if (key.kind != OwnedInput::kCharacter) {
    if (key.kind == OwnedInput::kKeyCode && key.code >= 128)
      return std::unexpected(Failure(InputFailureCode::UnsupportedKeyboardKey));
    return KeyPlan{{}, key};
  }
  const char32_t c = key.code;
  if (c == 0 || c > 0xFFFF)
    return std::unexpected(Failure(InputFailureCode::CharacterRequiresTypeText));
  auto& m = layout_key_map();
  {
    std::lock_guard lock(m.mutex);
    if (m.map) {
      if (auto it = m.map->find(static_cast<char16_t>(c)); it != m.map->end())
        return plan_of(it->second);
      return from_us_table(c);
    }
  }
  if (!main_thread) return from_us_table(c);
  auto layout = layouts.current_layout();
  if (!layout) layout = layouts.current_ascii_capable_layout();
  if (!layout) return from_us_table(c);
  std::unordered_map<char16_t, UsKey> built;
  for (const auto& [unit, k] : build_layout_key_map(*layout)) built.emplace(unit, k);
  std::optional<UsKey> found;
  if (auto it = built.find(static_cast<char16_t>(c)); it != built.end()) found = it->second;
  {
    std::lock_guard lock(m.mutex);
    if (!m.map) m.map = std::move(built);
  }
  if (found) return plan_of(*found);
  return from_us_table(c);
}

MacInputBackend::MacInputBackend(std::shared_ptr<ep::EventSource> source)
    : source_(std::move(source)) {}

std::expected<const capture_common::DisplayTopologySnapshot*, Failure>
MacInputBackend::held_topology() {
  auto held = wgc_frame_source::current_display_topology_held(topology_);
  if (!held) return std::unexpected(Failure::message(held.error()));
  const auto* topo = *held;
  if (origin_of_ != topo) {  // the hold keeps the snapshot, so its address names it
    const auto& d = topo->displays[topo->capture_index];
    origin_ = {capture_common::round_to_i32(d.x * topo->capture.x_scale),
               capture_common::round_to_i32(d.y * topo->capture.y_scale)};
    origin_of_ = topo;
  }
  return topo;
}

namespace {
bool on_display(const capture_common::DisplayDescriptor& e, ep::Point t) {
  return e.x <= t.x && t.x < e.x + e.width && e.y <= t.y && t.y < e.y + e.height;
}
bool on_some_display(const capture_common::DisplayTopologySnapshot& topo, ep::Point t) {
  bool any = false;
  for (const auto& e : topo.displays) any = any || on_display(e, t);
  return any;
}
}  // namespace

[[gnu::always_inline]] inline ep::Point MacInputBackend::logical_in(
    const capture_common::DisplayTopologySnapshot& topo, std::int32_t x, std::int32_t y) const {
  const auto& d = topo.displays[topo.capture_index];
  const double sx = topo.capture.x_scale, sy = topo.capture.y_scale;
  const auto [ox, oy] = origin_;
  // A scale of exactly 1 (most screens) leaves the dividend as it is: skipping the division
  // changes no bit and spares its latency on every point of a path.
  auto unscale = [](double v, double s) { return s == 1.0 ? v : v / s; };
  return {unscale((static_cast<double>(x) - ox) + 0.5, sx) + d.x,
          unscale((static_cast<double>(y) - oy) + 0.5, sy) + d.y};
}

bool MacInputBackend::target_in(const capture_common::DisplayTopologySnapshot& topo, std::int32_t x,
                                std::int32_t y, Target& out) const {
  const auto t = logical_in(topo, x, y);
  if (!on_some_display(topo, t)) return false;
  const auto& d = topo.displays[topo.capture_index];
  // Member by member: copying the point whole had the compiler pair its two coordinates
  // through the stack (two 8-byte stores read back as one 16-byte load), a store-forwarding
  // stall on every point of a path.
  out.logical.x = t.x;
  out.logical.y = t.y;
  out.inside_capture = on_display(d, t);
  out.cx = d.x;
  out.cy = d.y;
  out.cw = d.width;
  out.ch = d.height;
  return true;
}

std::expected<MacInputBackend::Target, Failure> MacInputBackend::convert(std::int32_t x,
                                                                         std::int32_t y) {
  auto topo = held_topology();
  if (!topo) return std::unexpected(std::move(topo.error()));
  Target t;
  if (!target_in(**topo, x, y, t))
    return std::unexpected(Failure(InputFailureCode::CoordinateOutOfBounds));
  return t;
}

Outcome MacInputBackend::validate_point(std::int32_t x, std::int32_t y) {
  auto t = convert(x, y);
  if (!t) return std::unexpected(t.error());
  return {};
}

Outcome MacInputBackend::validate_path(
    std::span<const std::pair<std::int32_t, std::int32_t>> points) {
  auto topo = held_topology();
  if (!topo) return std::unexpected(std::move(topo.error()));
  for (const auto& [x, y] : points) {
    if (!on_some_display(**topo, logical_in(**topo, x, y)))
      return std::unexpected(Failure(InputFailureCode::CoordinateOutOfBounds));
  }
  return {};
}

namespace {
Outcome pointer_at(ep::Point t) {
  auto p = read_pointer();
  if (!p || std::abs(p->x - t.x) > 1.0 || std::abs(p->y - t.y) > 1.0)
    return std::unexpected(Failure(InputFailureCode::CursorPositionMismatch));
  return {};
}
}  // namespace

Outcome MacInputBackend::verify_point(std::int32_t x, std::int32_t y) {
  auto t = convert(x, y);
  if (!t) return std::unexpected(t.error());
  return pointer_at(t->logical);
}

Outcome MacInputBackend::move_to_with_boundary(std::int32_t x, std::int32_t y,
                                               BoundarySlot& boundary, MoveAwaited awaited) {
  if (!trusted()) return std::unexpected(accessibility_refused());
  auto topo = held_topology();
  if (!topo) return std::unexpected(std::move(topo.error()));
  Target target_value;
  if (!target_in(**topo, x, y, target_value))
    return std::unexpected(Failure(InputFailureCode::CoordinateOutOfBounds));
  const Target* target = &target_value;
  const ep::Point t = target->logical;
  bool shows = false;
  if (awaited == MoveAwaited::yes) {
    const auto c = read_pointer();
    const bool moving = !(c && std::abs(c->x - t.x) <= 0.25 && std::abs(c->y - t.y) <= 0.25);
    const bool c_inside = c && target->cx <= c->x && c->x < target->cx + target->cw &&
                          target->cy <= c->y && c->y < target->cy + target->ch;
    shows = moving && (target->inside_capture || c_inside);
  }
  boundary.run();
  std::uint64_t stamp = 0;
  if (shows) stamp = platform::capture_clock::now_100ns().value_or(0);
  std::uint32_t type = ep::kMouseMoved;
  std::uint8_t button = 0;
  if (!pressed_buttons_.empty()) {
    button = pressed_buttons_.back();
    type = drag_type(button);
  }
  auto& post = poster();
  auto event = post.create_mouse_event(*source_, type, t, button);
  if (!event)
    return std::unexpected(Failure::message("CGEventCreateMouseEvent(move) returned null"));
  event->flags = modifier_flags_;
  post.post(*event);
  last_pointer_ = t;
  if (awaited == MoveAwaited::yes) pending_pointer_move().store(stamp);
  return pointer_at(t);
}

Outcome MacInputBackend::button_event_with_boundary(std::uint8_t button, bool release,
                                                    BoundarySlot& boundary) {
  if (!trusted()) return std::unexpected(accessibility_refused());
  ep::Point p{0, 0};
  if (auto c = read_pointer()) {
    p = *c;
  } else if (last_pointer_) {
    p = *last_pointer_;
  }
  std::uint32_t type;
  std::uint64_t count = 1;
  if (!release) {
    type = press_type(button);
    const auto now = Clock::now();
    if (last_press_ && last_press_->button == button &&
        (last_press_->time > now || now - last_press_->time <= std::chrono::milliseconds(500)) &&
        std::abs(p.x - last_press_->position.x) <= 4.0 &&
        std::abs(p.y - last_press_->position.y) <= 4.0) {
      count = std::min<std::uint64_t>(last_press_->count + 1, 3);
    }
    last_press_ = Press{now, p, count, button};
    click_state_ = count;
    if (std::ranges::find(pressed_buttons_, button) == pressed_buttons_.end())
      pressed_buttons_.push_back(button);
  } else {
    type = release_type(button);
    std::erase(pressed_buttons_, button);
    count = click_state_ >= 2 ? click_state_ : 1;
  }
  boundary.run();
  auto& post = poster();
  auto event = post.create_mouse_event(*source_, type, p, button);
  if (!event)
    return std::unexpected(Failure::message("CGEventCreateMouseEvent(button) returned null"));
  event->click_state = static_cast<std::int64_t>(count);
  event->flags = modifier_flags_;
  post.post(*event);
  return {};
}

Outcome MacInputBackend::key_event_with_boundary(const OwnedInput& key, bool release,
                                                 BoundarySlot& boundary) {
  if (!trusted()) return std::unexpected(accessibility_refused());
  auto code = resolve_key_code(key);
  if (!code) return std::unexpected(Failure(InputFailureCode::UnsupportedKeyboardKey));
  if (key.is_named()) {
    if (const auto flag = named_flag(key.kind)) {
      if (release) {
        modifier_flags_ &= ~flag;
      } else {
        modifier_flags_ |= flag;
      }
    }
  }
  boundary.run();
  return post_key(*code, release, boundary);
}

Outcome MacInputBackend::post_key(std::uint16_t code, bool release, BoundarySlot&) {
  auto& post = poster();
  auto event = post.create_keyboard_event(*source_, code, !release);
  if (!event) return std::unexpected(Failure::message("CGEventCreateKeyboardEvent returned null"));
  event->flags = modifier_flags_;
  post.post(*event);
  return {};
}

Outcome MacInputBackend::scroll_with_boundary(std::int32_t horizontal, std::int32_t vertical,
                                              BoundarySlot& boundary) {
  if (horizontal == 0 && vertical == 0) return {};
  if (!trusted()) return std::unexpected(accessibility_refused());
  boundary.run();
  auto& post = poster();
  if (horizontal != 0) {
    auto e = post.create_scroll_wheel_event(*source_, 2, 0, negate_saturating(horizontal), 0);
    if (!e)
      return std::unexpected(
          Failure::message("CGEventCreateScrollWheelEvent2(horizontal) returned null"));
    e->flags = modifier_flags_;
    post.post(*e);
  }
  if (vertical != 0) {
    auto e = post.create_scroll_wheel_event(*source_, 1, negate_saturating(vertical), 0, 0);
    if (!e)
      return std::unexpected(
          Failure::message("CGEventCreateScrollWheelEvent2(vertical) returned null"));
    e->flags = modifier_flags_;
    post.post(*e);
  }
  return {};
}

Outcome MacInputBackend::pointer_shown_with_deadline(const std::function<bool()>& stop,
                                                     Deadline deadline) {
  const std::uint64_t t = pending_pointer_move().exchange(0);
  auto& log = capture_types::CaptureArrivals::instance();
  const bool visible = poster().cursor_visible();
  if (t != 0 && log.newest() && visible && log.newest_including_cursor_refresh()) {
    bool first = true, ended_at_start = false;
    const bool done = log.wait_until(
        [&](const capture_types::CaptureArrivals::View& v) {
          if (first) {
            first = false;
            if (v.ended) return ended_at_start = true;
          }
          return (v.newest_including_cursor_refresh &&
                  v.newest_including_cursor_refresh->capture_100ns > t) ||
                 v.ended || stop();
        },
        deadline);
    if (!done) return std::unexpected(Failure(InputFailureCode::TaskDeadlineExhausted));
    if (!ended_at_start) return {};
  }
  if (deadline && Clock::now() >= *deadline)
    return std::unexpected(Failure(InputFailureCode::TaskDeadlineExhausted));
  return {};
}

Outcome MacInputBackend::text_with_boundary_and_deadline(std::string_view segment,
                                                         BoundarySlot& boundary,
                                                         Deadline deadline) {
  auto plan = capture_common::plan_text_input(segment);
  if (!plan) return std::unexpected(Failure::invalid_input(plan.error()));
  auto past = [&] { return deadline && deadline_passed(*deadline); };
  if (plan->empty()) {
    if (past()) return std::unexpected(Failure(InputFailureCode::TaskDeadlineExhausted));
    return {};
  }
  if (!trusted()) return std::unexpected(accessibility_refused());
  auto& post = poster();
  for (const auto& item : *plan) {
    if (past()) return std::unexpected(Failure(InputFailureCode::TaskDeadlineExhausted));
    if (const auto* run = std::get_if<capture_common::TextInputOp::Text>(&item.op)) {
      for (const auto& chunk : capture_common::chunk_utf16_for_cgevent(run->run, 16)) {
        if (past()) return std::unexpected(Failure(InputFailureCode::TaskDeadlineExhausted));
        boundary.run();
        for (const bool down : {true, false}) {
          auto e = post.create_keyboard_event(*source_, 0, down);
          if (!e)
            return std::unexpected(
                Failure::message("CGEventCreateKeyboardEvent(unicode) returned null"));
          e->flags = 0;
          e->unicode = chunk;
          post.post(*e);
        }
      }
      continue;
    }
    const std::uint32_t named =
        std::holds_alternative<capture_common::TextInputOp::Enter>(item.op) ? 7 : 29;
    if (auto r = text_key_sequence(*this, named, boundary, deadline); !r) return r;
    if (past()) return std::unexpected(Failure(InputFailureCode::TaskDeadlineExhausted));
  }
  return {};
}

std::expected<KeyPlan, Failure> MacInputBackend::key_plan(OwnedInput key) {
  return key_plan_with(key, kl::keyboard_layouts(), kl::is_main_thread());
}

}  // namespace kesu::ui::live_input
