// A listen-only tap of the session's key-down events, as the agent's hotkey worker keeps it: made
// with a callback, served by a run-loop source, enabled and disabled, invalidated when done. Each
// delivered event gives its key code, its flags, whether it is an autorepeat and the user data of
// the source that made it; the system may instead tell the tap that it was disabled.
//
//   namespace et = kesu::platform::event_tap;
//   auto tap = et::event_taps().create_key_down_listener([&](const et::TapEvent& e) { ... });
//   if (!tap) retry_later();                          // refused (no permission)
//   auto source = tap->create_run_loop_source();       // callbacks run on this thread's loop
//   loop->add_source(source);
//   tap->enable(true);
//   ...
//   loop->remove_source(source); tap->enable(false); tap->invalidate();
//
// The backend is chosen once per process (display.h says how). Without a backend every tap is
// refused.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/run_loop.h"

namespace kesu::platform::event_tap {

enum class TapEventKind { key_down, disabled_by_timeout, disabled_by_user_input };

struct TapEvent {
  TapEventKind kind = TapEventKind::key_down;
  std::uint16_t keycode = 0;
  std::uint64_t flags = 0;
  bool autorepeat = false;
  std::int64_t user_data = 0;  // of the event source that made the event
};

using TapCallback = std::function<void(const TapEvent&)>;

class Tap {
 public:
  virtual ~Tap() = default;
  // The source that delivers the tap's events to the callback on the run loop of the thread that
  // made the source; null when none can be made.
  [[nodiscard]] virtual std::shared_ptr<RunLoop::Source> create_run_loop_source() = 0;
  virtual void enable(bool enabled) = 0;
  // No event is delivered after this.
  virtual void invalidate() = 0;
};

class EventTaps {
 public:
  virtual ~EventTaps() = default;
  // A disabled-until-enabled tap of key-down events at the session tap; null when refused.
  [[nodiscard]] virtual std::shared_ptr<Tap> create_key_down_listener(TapCallback callback) = 0;
};

// The process's backend.
[[nodiscard]] EventTaps& event_taps();

}  // namespace kesu::platform::event_tap
