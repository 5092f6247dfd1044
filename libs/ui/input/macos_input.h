// The event backend of the input kernel: the InputBackend contract that the input sequences call
// (point checks, pointer moves and waits, key, button and wheel events, text, key plans) and
// MacInputBackend, which carries it out over the platform's event posting (platform/event_post.h):
// capture pixels become logical points of the display topology, events carry the modifier flags
// the kernel holds, presses count multi-clicks, and every pointer move that should show in the
// captured frames and is followed by a pointer wait is remembered, so that the wait can see it
// arrive.
//
//   MacInputBackend backend(std::move(source));       // made by Kernel::create
//   BoundarySlot boundary([&] { entered = true; });   // runs before the first event, once
//   auto r = backend.move_to_with_boundary(120, 80, boundary, MoveAwaited::yes);
//   r = backend.pointer_shown_with_deadline(stop_test, deadline);
//
// Every posting operation first asks whether the process is trusted for accessibility and fails
// with kAccessibilityRequired when not, before the boundary runs. All operations run on the
// kernel's one calling thread; the pending pointer move and the layout key map are process-wide.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/event_post.h"
#include "platform/keyboard_layout.h"
#include "ui/capture/topology.h"
#include "ui/input/input_failure.h"

namespace kesu::ui::live_input {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// Whether `deadline` has passed by the steady clock, as `Clock::now() >= deadline` answers it.
// The steps of a drag or of typed text ask before every event, and under a paravirtual clock
// (kvm-clock) one exact reading costs about as much as posting half an event; the coarse
// monotonic clock is one memory read, never ahead of the exact one and behind it by a tick.
// So a deadline further away than kCoarseDeadlineMargin by the coarse reading has not passed;
// nearer, the exact clock decides.
inline constexpr auto kCoarseDeadlineMargin = std::chrono::milliseconds(50);
[[nodiscard]] bool deadline_passed(Clock::time_point deadline);

// The user data stamped on every event the kernel posts; the agent's hotkey tap ignores key-downs
// that carry it.
inline constexpr std::int64_t kSyntheticEventTag = 0x4b657375496e7074;  // "KesuInpt"

// One pressable input (kind, code): kinds 0..30 are named keys (the code unused), 31 a character
// (code: Unicode scalar), 32 a virtual key code, all bits set a mouse button (low byte).
struct OwnedInput {
  static constexpr std::uint32_t kCharacter = 31;
  static constexpr std::uint32_t kKeyCode = 32;
  static constexpr std::uint32_t kMouse = 0xffffffff;
  static constexpr std::uint32_t kShift = 27;

  std::uint32_t kind = 0;
  std::uint32_t code = 0;

  [[nodiscard]] static OwnedInput named(std::uint32_t index) { return {index, 0}; }
  [[nodiscard]] static OwnedInput key_code(std::uint32_t code) { return {kKeyCode, code}; }
  [[nodiscard]] static OwnedInput mouse(std::uint8_t button) { return {kMouse, button}; }
  [[nodiscard]] bool is_mouse() const { return kind == kMouse; }
  [[nodiscard]] bool is_named() const { return kind < kCharacter; }
  // The same input: same button, same named key, or same kind and code.
  [[nodiscard]] bool same_as(const OwnedInput& o) const;
};

// The virtual key code of a named key (0..30), or none.
[[nodiscard]] std::optional<std::uint16_t> named_key_code(std::uint32_t index);
// A named key or a key code below 128 gives its virtual key code; anything else none.
[[nodiscard]] std::optional<std::uint16_t> resolve_key_code(const OwnedInput& key);
// The other side's twin of a modifier key code (55/54, 56/60, 58/61, 59/62), or none.
[[nodiscard]] std::optional<std::uint16_t> twin_key_code(std::uint16_t code);
// The eight modifier key codes in test order.
inline constexpr std::uint16_t kModifierKeyCodes[] = {56, 60, 59, 62, 58, 61, 55, 54};

struct KeyPlan {
  std::vector<OwnedInput> modifiers;  // empty or one named shift
  OwnedInput key;
};

// The fixed US table: the key code and whether shift is needed, or none.
struct UsKey {
  std::uint16_t code;
  bool shift;
};
[[nodiscard]] std::optional<UsKey> us_key_for(char32_t c);

// Builds the layout map from a layout: for no modifier then shift, key codes 0..127, each single
// unit typed is mapped to (code, state index) unless already mapped.
[[nodiscard]] std::vector<std::pair<char16_t, UsKey>> build_layout_key_map(
    platform::keyboard_layout::Layout& layout);

// key_plan with a given layout source and main-thread answer (the backend passes the platform's).
[[nodiscard]] std::expected<KeyPlan, Failure> key_plan_with(
    OwnedInput key, platform::keyboard_layout::KeyboardLayouts& layouts, bool main_thread);
// Forgets the built layout map (tests only).
void reset_layout_key_map_for_tests();

// The caller's one-shot boundary: run() takes the closure out and calls it, once.
class BoundarySlot {
 public:
  BoundarySlot() = default;
  explicit BoundarySlot(std::function<void()> f) : f_(std::move(f)) {}
  void run() {
    if (!f_) return;
    auto f = std::move(f_);
    f_ = nullptr;
    f();
  }

 private:
  std::function<void()> f_;
};

// Whether a pointer wait follows a move. Only such a move is remembered as pending: the later
// points of a drag are never waited for, and every wait follows a move of its own, so reading
// the pointer and the capture clock for them would be work no one looks at.
enum class MoveAwaited : bool { no, yes };

class InputBackend {
 public:
  virtual ~InputBackend() = default;
  [[nodiscard]] virtual Outcome verify_point(std::int32_t x, std::int32_t y) = 0;
  [[nodiscard]] virtual Outcome validate_point(std::int32_t x, std::int32_t y) = 0;
  // validate_point for every point of a path, in order, under one reading of the display
  // topology: the first point on no display fails.
  [[nodiscard]] virtual Outcome validate_path(
      std::span<const std::pair<std::int32_t, std::int32_t>> points) = 0;
  [[nodiscard]] virtual Outcome scroll_with_boundary(std::int32_t horizontal, std::int32_t vertical,
                                                     BoundarySlot& boundary) = 0;
  [[nodiscard]] virtual Outcome move_to_with_boundary(std::int32_t x, std::int32_t y,
                                                      BoundarySlot& boundary,
                                                      MoveAwaited awaited) = 0;
  [[nodiscard]] virtual Outcome key_event_with_boundary(const OwnedInput& key, bool release,
                                                        BoundarySlot& boundary) = 0;
  [[nodiscard]] virtual Outcome button_event_with_boundary(std::uint8_t button, bool release,
                                                           BoundarySlot& boundary) = 0;
  [[nodiscard]] virtual Outcome pointer_shown_with_deadline(const std::function<bool()>& stop,
                                                            Deadline deadline) = 0;
  [[nodiscard]] virtual Outcome text_with_boundary_and_deadline(std::string_view segment,
                                                                BoundarySlot& boundary,
                                                                Deadline deadline) = 0;
  [[nodiscard]] virtual std::expected<KeyPlan, Failure> key_plan(OwnedInput key) = 0;
};

class MacInputBackend final : public InputBackend {
 public:
  explicit MacInputBackend(std::shared_ptr<platform::event_post::EventSource> source);

  Outcome verify_point(std::int32_t x, std::int32_t y) override;
  Outcome validate_point(std::int32_t x, std::int32_t y) override;
  Outcome validate_path(std::span<const std::pair<std::int32_t, std::int32_t>> points) override;
  Outcome scroll_with_boundary(std::int32_t horizontal, std::int32_t vertical,
                               BoundarySlot& boundary) override;
  Outcome move_to_with_boundary(std::int32_t x, std::int32_t y, BoundarySlot& boundary,
                                MoveAwaited awaited) override;
  Outcome key_event_with_boundary(const OwnedInput& key, bool release,
                                  BoundarySlot& boundary) override;
  Outcome button_event_with_boundary(std::uint8_t button, bool release,
                                     BoundarySlot& boundary) override;
  Outcome pointer_shown_with_deadline(const std::function<bool()>& stop,
                                      Deadline deadline) override;
  Outcome text_with_boundary_and_deadline(std::string_view segment, BoundarySlot& boundary,
                                          Deadline deadline) override;
  std::expected<KeyPlan, Failure> key_plan(OwnedInput key) override;

  [[nodiscard]] std::uint64_t modifier_flags() const { return modifier_flags_; }
  [[nodiscard]] const std::vector<std::uint8_t>& pressed_buttons() const {
    return pressed_buttons_;
  }

 private:
  struct Target {
    platform::event_post::Point logical;
    bool inside_capture;    // the half-open test against the capture display
    double cx, cy, cw, ch;  // the capture display's logical bounds
  };
  // The held snapshot, renewed when a newer one was published, with the capture origin of it.
  std::expected<const capture_common::DisplayTopologySnapshot*, Failure> held_topology();
  // The logical point at the centre of capture pixel (x, y) in `topo`.
  platform::event_post::Point logical_in(const capture_common::DisplayTopologySnapshot& topo,
                                         std::int32_t x, std::int32_t y) const;
  // convert's answer written into `out` (no wrapper to copy on every point of a path); false
  // with `out` unspecified when the point lies on no display.
  bool target_in(const capture_common::DisplayTopologySnapshot& topo, std::int32_t x,
                 std::int32_t y, Target& out) const;
  std::expected<Target, Failure> convert(std::int32_t x, std::int32_t y);
  Outcome post_key(std::uint16_t code, bool release, BoundarySlot& boundary);

  std::shared_ptr<platform::event_post::EventSource> source_;
  wgc_frame_source::TopologyHold topology_;
  // The capture display's origin in capture pixels, for the held snapshot.
  const capture_common::DisplayTopologySnapshot* origin_of_ = nullptr;
  std::pair<std::int32_t, std::int32_t> origin_{0, 0};
  std::uint64_t modifier_flags_ = 0;
  std::vector<std::uint8_t> pressed_buttons_;
  std::optional<platform::event_post::Point> last_pointer_;
  struct Press {
    Clock::time_point time;
    platform::event_post::Point position;
    std::uint64_t count;
    std::uint8_t button;
  };
  std::optional<Press> last_press_;
  std::uint64_t click_state_ = 1;
};

// The capture-clock time of the last awaited pointer move; 0 for none.
[[nodiscard]] std::atomic<std::uint64_t>& pending_pointer_move();

}  // namespace kesu::ui::live_input
