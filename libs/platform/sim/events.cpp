#include "platform/sim/events.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>

#include "base/fd.h"
#include "base/json/writer.h"
#include "base/text.h"

namespace kesu::platform::sim {
namespace {

namespace ep = event_post;
namespace et = event_tap;

bool is_press(std::uint32_t t) {
  return t == ep::kLeftMouseDown || t == ep::kRightMouseDown || t == ep::kOtherMouseDown;
}
bool is_release(std::uint32_t t) {
  return t == ep::kLeftMouseUp || t == ep::kRightMouseUp || t == ep::kOtherMouseUp;
}
bool is_mouse(std::uint32_t t) {
  return (t >= 1 && t <= 7) || (t >= 25 && t <= 27);
}

std::string utf8_of(const std::u16string& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    base::text::append_utf8(out, c);
  }
  return out;
}

}  // namespace

class SimEvents::SimTap final : public et::Tap {
 public:
  explicit SimTap(et::TapCallback callback) : callback_(std::move(callback)) {}

  std::shared_ptr<RunLoop::Source> create_run_loop_source() override {
    std::weak_ptr<RunLoop> loop = RunLoop::current();
    auto source = std::make_shared<RunLoop::Source>([this] { drain(); });
    std::lock_guard lock(mutex_);
    loop_ = loop;
    source_ = source;
    return source;
  }
  void enable(bool enabled) override {
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
  }
  void invalidate() override {
    std::lock_guard lock(mutex_);
    valid_ = false;
    pending_.clear();
  }

  void offer(const et::TapEvent& event) {
    std::shared_ptr<RunLoop> loop;
    std::shared_ptr<RunLoop::Source> source;
    {
      std::lock_guard lock(mutex_);
      if (!valid_ || !enabled_) return;
      source = source_.lock();
      loop = loop_.lock();
      if (!source || !loop) return;
      pending_.push_back(event);
    }
    source->signal();
    loop->wake();
  }

 private:
  // On the loop's thread: the callback runs without the lock.
  void drain() {
    for (;;) {
      et::TapEvent event;
      {
        std::lock_guard lock(mutex_);
        if (!valid_ || pending_.empty()) return;
        event = pending_.front();
        pending_.pop_front();
      }
      callback_(event);
    }
  }

  et::TapCallback callback_;
  std::mutex mutex_;
  bool valid_ = true;
  bool enabled_ = false;
  std::weak_ptr<RunLoop> loop_;
  std::weak_ptr<RunLoop::Source> source_;
  std::deque<et::TapEvent> pending_;
};

std::string event_log_line(const ep::Event& e) {
  base::json::Writer w;
  w.begin_object();
  w.key("type");
  w.value_u64(e.type);
  if (is_mouse(e.type)) {
    w.key("x");
    w.value_f64(e.location.x);
    w.key("y");
    w.value_f64(e.location.y);
    w.key("button");
    w.value_u64(e.button);
    if (is_press(e.type) || is_release(e.type)) {
      w.key("click_state");
      w.value_i64(e.click_state);
    }
  } else if (e.type == ep::kKeyDown || e.type == ep::kKeyUp) {
    w.key("keycode");
    w.value_u64(e.keycode);
    if (e.unicode) {
      w.key("unicode");
      w.value_string(utf8_of(*e.unicode));
    }
  } else if (e.type == ep::kScrollWheel) {
    w.key("wheel_count");
    w.value_u64(e.wheel_count);
    w.key("wheel1");
    w.value_i64(e.wheel1);
    w.key("wheel2");
    w.value_i64(e.wheel2);
    w.key("wheel3");
    w.value_i64(e.wheel3);
  }
  w.key("flags");
  w.value_u64(e.flags);
  w.key("user_data");
  w.value_i64(e.user_data);
  w.end_object();
  return base::json::utf8_by_construction(w.take());
}

void SimEvents::load(const Scenario& s) {
  std::lock_guard lock(mutex_);
  event_log_ = s.event_log;
  knobs_ = s.knobs;
  cursor_visible_ = s.cursor_visible;
  user_keys_.clear();
  posted_keys_.clear();
  posted_buttons_.clear();
}

void SimEvents::set_knobs(const Knobs& knobs) {
  std::lock_guard lock(mutex_);
  knobs_ = knobs;
}

void SimEvents::set_cursor_visible(bool visible) {
  std::lock_guard lock(mutex_);
  cursor_visible_ = visible;
}

void SimEvents::user_key(const op::Key& key) {
  {
    std::lock_guard lock(mutex_);
    if (key.down) {
      user_keys_.insert(key.code);
    } else {
      user_keys_.erase(key.code);
    }
  }
  if (key.down)
    deliver_key_down({et::TapEventKind::key_down, key.code, key.flags, key.autorepeat, 0});
}

bool SimEvents::refuses(std::string_view constructor) {
  std::lock_guard lock(mutex_);
  return knobs_.null_event && *knobs_.null_event == constructor;
}

std::shared_ptr<ep::EventSource> SimEvents::create_source(ep::SourceState) {
  if (refuses("CGEventSourceCreate")) return nullptr;
  return std::make_shared<ep::UserDataSource>();
}

std::optional<ep::Event> SimEvents::create_mouse_event(const ep::EventSource& source,
                                                       std::uint32_t type, ep::Point at,
                                                       std::uint32_t button) {
  if (refuses("CGEventCreateMouseEvent")) return std::nullopt;
  return ep::mouse_event(source, type, at, button);
}

std::optional<ep::Event> SimEvents::create_keyboard_event(const ep::EventSource& source,
                                                          std::uint16_t keycode, bool key_down) {
  if (refuses("CGEventCreateKeyboardEvent")) return std::nullopt;
  return ep::keyboard_event(source, keycode, key_down);
}

std::optional<ep::Event> SimEvents::create_scroll_wheel_event(const ep::EventSource& source,
                                                              std::uint32_t wheel_count,
                                                              std::int32_t wheel1,
                                                              std::int32_t wheel2,
                                                              std::int32_t wheel3) {
  if (refuses("CGEventCreateScrollWheelEvent2")) return std::nullopt;
  return ep::scroll_wheel_event(source, wheel_count, wheel1, wheel2, wheel3);
}

void SimEvents::log(const ep::Event& event) {
  std::optional<std::string> path;
  {
    std::lock_guard lock(mutex_);
    path = event_log_;
  }
  if (!path) return;
  const std::string line = event_log_line(event) + "\n";
  base::UniqueFd fd(::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() >= 0) (void)base::write_all(fd.get(), line);
}

void SimEvents::post(const ep::Event& e) {
  log(e);
  if (e.type == ep::kMouseMoved || e.type == ep::kLeftMouseDragged ||
      e.type == ep::kRightMouseDragged || e.type == ep::kOtherMouseDragged) {
    desktop_.move_pointer(e.location.x, e.location.y);
    return;
  }
  if (is_press(e.type) || is_release(e.type)) {
    std::lock_guard lock(mutex_);
    if (is_press(e.type)) {
      posted_buttons_.insert(e.button);
    } else {
      posted_buttons_.erase(e.button);
    }
    return;
  }
  if (e.type == ep::kKeyDown || e.type == ep::kKeyUp) {
    // Text events (key code 0 with a string) type characters; they hold no key.
    if (!e.unicode) {
      std::lock_guard lock(mutex_);
      if (e.type == ep::kKeyDown) {
        posted_keys_.insert(e.keycode);
      } else {
        posted_keys_.erase(e.keycode);
      }
    }
    if (e.type == ep::kKeyDown)
      deliver_key_down({et::TapEventKind::key_down, e.keycode, e.flags, false, e.user_data});
  }
}

bool SimEvents::key_state(std::uint16_t keycode) {
  std::lock_guard lock(mutex_);
  return user_keys_.contains(keycode) || posted_keys_.contains(keycode);
}

bool SimEvents::button_state(std::uint32_t button) {
  std::lock_guard lock(mutex_);
  return posted_buttons_.contains(button);
}

std::optional<ep::Point> SimEvents::pointer_location() {
  // Member by member into the return object: building the point first had the compiler pair
  // two 8-byte stores with a 16-byte load, a store-forwarding stall on every reading.
  const auto p = desktop_.pointer->load();
  std::optional<ep::Point> out(std::in_place);
  out->x = p[0];
  out->y = p[1];
  return out;
}

bool SimEvents::cursor_visible() {
  std::lock_guard lock(mutex_);
  return cursor_visible_;
}

std::shared_ptr<et::Tap> SimEvents::create_key_down_listener(et::TapCallback callback) {
  std::lock_guard lock(mutex_);
  if (knobs_.tap_refused) return nullptr;
  auto tap = std::make_shared<SimTap>(std::move(callback));
  std::erase_if(taps_, [](const auto& w) { return w.expired(); });
  taps_.push_back(tap);
  return tap;
}

void SimEvents::deliver_key_down(const et::TapEvent& event) {
  std::vector<std::shared_ptr<SimTap>> live;
  {
    std::lock_guard lock(mutex_);
    for (const auto& w : taps_) {
      if (auto t = w.lock()) live.push_back(std::move(t));
    }
  }
  for (auto& t : live) t->offer(event);
}

}  // namespace kesu::platform::sim
