// The stand-in's synthetic input (event_post.h, event_tap.h), part of the stand-in (sim.h): every
// posted event is appended to the scenario's event log as one compact JSON line and acts on the
// simulated desktop (a move or drag moves the pointer, so the capture sees a new frame; presses
// and releases change the key and button state, merged with the keys the user holds through the
// control socket). Key taps see every key-down: the user's (user data 0) and the posted ones
// (with their source's user data). Knobs make event constructors answer null and taps refused.
//
// Event log line: {"type":T, then "x","y","button" and, for presses and releases,
// "click_state"; or "keycode" and, for text, "unicode"; or "wheel_count","wheel1","wheel2",
// "wheel3"; then "flags","user_data"}.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/event_post.h"
#include "platform/event_tap.h"
#include "platform/sim/scenario.h"

namespace kesu::platform::sim {

// The pointer: written under the stand-in's mutex, together with the display versions a move
// bumps; read before and after every posted pointer event, where the mutex would serve only to
// keep the two coordinates one reading. A sequence count does that without it.
class PointerCell {
 public:
  // Writers hold the stand-in's mutex, so there is only ever one.
  void store(std::array<double, 2> p) {
    const auto s = seq_.load(std::memory_order_relaxed);
    seq_.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    x_.store(p[0], std::memory_order_relaxed);
    y_.store(p[1], std::memory_order_relaxed);
    seq_.store(s + 2, std::memory_order_release);
  }
  [[nodiscard]] std::array<double, 2> load() const {
    for (;;) {
      const auto s = seq_.load(std::memory_order_acquire);
      const std::array<double, 2> p{x_.load(std::memory_order_relaxed),
                                    y_.load(std::memory_order_relaxed)};
      std::atomic_thread_fence(std::memory_order_acquire);
      if ((s & 1) == 0 && seq_.load(std::memory_order_relaxed) == s) return p;
    }
  }

 private:
  std::atomic<std::uint64_t> seq_{0};
  std::atomic<double> x_{0.0}, y_{0.0};
};

class SimEvents final : public event_post::EventPost, public event_tap::EventTaps {
 public:
  // How the events reach the rest of the stand-in: the pointer and its moves.
  struct Desktop {
    const PointerCell* pointer;
    std::function<void(double x, double y)> move_pointer;
  };
  explicit SimEvents(Desktop desktop) : desktop_(std::move(desktop)) {}

  void load(const Scenario& scenario);
  void set_knobs(const Knobs& knobs);
  void user_key(const op::Key& key);
  void set_cursor_visible(bool visible);

  std::shared_ptr<event_post::EventSource> create_source(event_post::SourceState state) override;
  std::optional<event_post::Event> create_mouse_event(const event_post::EventSource& source,
                                                      std::uint32_t type, event_post::Point at,
                                                      std::uint32_t button) override;
  std::optional<event_post::Event> create_keyboard_event(const event_post::EventSource& source,
                                                         std::uint16_t keycode,
                                                         bool key_down) override;
  std::optional<event_post::Event> create_scroll_wheel_event(const event_post::EventSource& source,
                                                             std::uint32_t wheel_count,
                                                             std::int32_t wheel1,
                                                             std::int32_t wheel2,
                                                             std::int32_t wheel3) override;
  void post(const event_post::Event& event) override;
  bool key_state(std::uint16_t keycode) override;
  bool button_state(std::uint32_t button) override;
  std::optional<event_post::Point> pointer_location() override;
  bool cursor_visible() override;
  void associate_mouse_and_cursor(bool) override {}

  std::shared_ptr<event_tap::Tap> create_key_down_listener(
      event_tap::TapCallback callback) override;

  class SimTap;

 private:
  bool refuses(std::string_view constructor);
  void deliver_key_down(const event_tap::TapEvent& event);
  void log(const event_post::Event& event);

  Desktop desktop_;
  std::mutex mutex_;
  std::optional<std::string> event_log_;
  Knobs knobs_;
  bool cursor_visible_ = true;
  std::set<std::uint16_t> user_keys_, posted_keys_;
  std::set<std::uint32_t> posted_buttons_;
  std::vector<std::weak_ptr<SimTap>> taps_;
};

// The JSON line of a posted event (without its line feed).
[[nodiscard]] std::string event_log_line(const event_post::Event& event);

}  // namespace kesu::platform::sim
