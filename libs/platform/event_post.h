// Synthetic input as the input kernel posts it: an event source (which state it mirrors, the
// local-events suppression interval, the user data stamped on every event it makes), mouse, key
// and line-unit scroll events made from a source and posted to the HID event tap, the key and
// button state of the combined session, the pointer's location, the cursor's visibility and the
// association of mouse and cursor.
//
//   namespace ep = kesu::platform::event_post;
//   auto& post = ep::event_post();                         // the process's backend
//   auto source = post.create_source(ep::SourceState::hid_system);   // null: none
//   source->set_user_data(tag);
//   auto e = post.create_mouse_event(*source, ep::kMouseMoved, {10, 20}, 0);   // none: refused
//   e->flags = modifier_flags;
//   post.post(*e);
//
// The backend is chosen once per process (display.h says how). Without a backend no event
// source can be made, no key or button is down, the pointer is unknown and the cursor visible.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kesu::platform::event_post {

// The event types the kernel posts, by the system's numbers.
inline constexpr std::uint32_t kLeftMouseDown = 1;
inline constexpr std::uint32_t kLeftMouseUp = 2;
inline constexpr std::uint32_t kRightMouseDown = 3;
inline constexpr std::uint32_t kRightMouseUp = 4;
inline constexpr std::uint32_t kMouseMoved = 5;
inline constexpr std::uint32_t kLeftMouseDragged = 6;
inline constexpr std::uint32_t kRightMouseDragged = 7;
inline constexpr std::uint32_t kKeyDown = 10;
inline constexpr std::uint32_t kKeyUp = 11;
inline constexpr std::uint32_t kScrollWheel = 22;
inline constexpr std::uint32_t kOtherMouseDown = 25;
inline constexpr std::uint32_t kOtherMouseUp = 26;
inline constexpr std::uint32_t kOtherMouseDragged = 27;

enum class SourceState { combined_session, hid_system };

struct Point {
  double x = 0, y = 0;
};

// One event as made by a source; the caller sets flags, the click state and the Unicode string
// before posting it.
struct Event {
  std::uint32_t type = 0;
  Point location;                         // mouse events
  std::uint32_t button = 0;               // mouse events
  std::int64_t click_state = 0;           // mouse presses and releases
  std::uint16_t keycode = 0;              // key events
  std::optional<std::u16string> unicode;  // key events that carry text
  std::uint32_t wheel_count = 0;          // scroll events, line units
  std::int32_t wheel1 = 0, wheel2 = 0, wheel3 = 0;
  std::uint64_t flags = 0;
  std::int64_t user_data = 0;  // the source's user data when the event was made
};

class EventSource {
 public:
  virtual ~EventSource() = default;
  virtual void set_local_events_suppression_interval(double seconds) = 0;
  virtual void set_user_data(std::int64_t data) = 0;
  [[nodiscard]] virtual std::int64_t user_data() const = 0;
};

// The source the Linux backends give: it keeps its user data; there is no local event
// suppression to set.
class UserDataSource final : public EventSource {
 public:
  void set_local_events_suppression_interval(double) override {}
  void set_user_data(std::int64_t data) override { data_ = data; }
  [[nodiscard]] std::int64_t user_data() const override { return data_; }

 private:
  std::int64_t data_ = 0;
};

// The events every backend makes once it has checked it can: the fields named, stamped with the
// source's user data.
[[nodiscard]] inline Event mouse_event(const EventSource& source, std::uint32_t type, Point at,
                                       std::uint32_t button) {
  Event e;
  e.type = type;
  e.location = at;
  e.button = button;
  e.user_data = source.user_data();
  return e;
}
[[nodiscard]] inline Event keyboard_event(const EventSource& source, std::uint16_t keycode,
                                          bool key_down) {
  Event e;
  e.type = key_down ? kKeyDown : kKeyUp;
  e.keycode = keycode;
  e.user_data = source.user_data();
  return e;
}
[[nodiscard]] inline Event scroll_wheel_event(const EventSource& source, std::uint32_t wheel_count,
                                              std::int32_t wheel1, std::int32_t wheel2,
                                              std::int32_t wheel3) {
  Event e;
  e.type = kScrollWheel;
  e.wheel_count = wheel_count;
  e.wheel1 = wheel1;
  e.wheel2 = wheel2;
  e.wheel3 = wheel3;
  e.user_data = source.user_data();
  return e;
}

class EventPost {
 public:
  virtual ~EventPost() = default;
  // Null when the system gives no source.
  [[nodiscard]] virtual std::shared_ptr<EventSource> create_source(SourceState state) = 0;
  // None when the system cannot make the event.
  [[nodiscard]] virtual std::optional<Event> create_mouse_event(const EventSource& source,
                                                                std::uint32_t type, Point at,
                                                                std::uint32_t button) = 0;
  [[nodiscard]] virtual std::optional<Event> create_keyboard_event(const EventSource& source,
                                                                   std::uint16_t keycode,
                                                                   bool key_down) = 0;
  [[nodiscard]] virtual std::optional<Event> create_scroll_wheel_event(const EventSource& source,
                                                                       std::uint32_t wheel_count,
                                                                       std::int32_t wheel1,
                                                                       std::int32_t wheel2,
                                                                       std::int32_t wheel3) = 0;
  // Posts to the HID event tap.
  virtual void post(const Event& event) = 0;

  // The combined session state: whether the key or mouse button is down now.
  [[nodiscard]] virtual bool key_state(std::uint16_t keycode) = 0;
  [[nodiscard]] virtual bool button_state(std::uint32_t button) = 0;
  // The pointer's location in logical points; none when it cannot be read.
  [[nodiscard]] virtual std::optional<Point> pointer_location() = 0;
  [[nodiscard]] virtual bool cursor_visible() = 0;
  virtual void associate_mouse_and_cursor(bool connected) = 0;
};

// The process's backend.
[[nodiscard]] EventPost& event_post();

}  // namespace kesu::platform::event_post
