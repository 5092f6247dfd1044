#include "platform/linux/x11_input.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_keys.h"

namespace kesu::platform::x11 {
namespace ep = event_post;
namespace et = event_tap;
namespace {

// The X button of a platform button number: left, right, middle, back, forward.
std::optional<unsigned> x_button(std::uint32_t button) {
  static constexpr unsigned kButtons[] = {1, 3, 2, 8, 9};
  if (button >= std::size(kButtons)) return std::nullopt;
  return kButtons[button];
}

// The keysym that types a character: Latin-1 as itself, the rest as 0x1000000 + code point;
// none for control characters.
std::optional<KeySym> keysym_of_char(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c > 0x10ffff) return std::nullopt;
  if (c <= 0xff) return static_cast<KeySym>(c);
  return static_cast<KeySym>(0x1000000 + c);
}

std::vector<char32_t> code_points(const std::u16string& s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char16_t u = s[i];
    if (u >= 0xd800 && u < 0xdc00 && i + 1 < s.size() && s[i + 1] >= 0xdc00 && s[i + 1] < 0xe000) {
      out.push_back(0x10000 + ((static_cast<char32_t>(u) - 0xd800) << 10) + (s[i + 1] - 0xdc00));
      ++i;
    } else {
      out.push_back(u);  // a lone surrogate has no keysym either
    }
  }
  return out;
}

// Spare keycodes (no keysym at any level) bound to characters that no key has. A client looks
// a key event's keysym up when it handles the event, and it may read later mapping changes
// before that: so the codes a chunk needs are bound in one mapping change before its first key,
// a binding is kept after its use, and a code is bound to another character only once
// kSpareReuse has passed since its last use (a typist that runs out of free codes types what it
// has bound, then waits for the oldest). At exit the bindings still ours are taken back, once
// kSpareReuse has passed since the last use.
class SpareRing {
 public:
  static constexpr auto kSpareReuse = std::chrono::seconds(1);
  using Clock = std::chrono::steady_clock;

  static SpareRing& instance() {
    static auto* ring = [] {
      auto* r = new SpareRing;  // never destroyed: the exit handler still uses it
      std::atexit([] { instance().reset_all(); });
      return r;
    }();
    return *ring;
  }
  std::mutex mutex;

  // Takes the keyboard's current map (XGetKeyboardMapping's, `per` keysyms a code): codes bound
  // by someone else since (or on a restarted server) leave the ring, codes with no keysym join.
  void refresh(int min_code, int max_code, int per, const KeySym* map) {
    auto sym_at = [&](int code, int level) {
      return code >= min_code && code <= max_code && level < per
                 ? map[(code - min_code) * per + level]
                 : NoSymbol;
    };
    auto empty = [&](int code) {
      for (int level = 0; level < per; ++level) {
        if (sym_at(code, level) != NoSymbol) return false;
      }
      return true;
    };
    std::erase_if(codes_, [&](const Spare& s) {
      return !empty(s.code) && (s.sym == NoSymbol || sym_at(s.code, 0) != s.sym);
    });
    for (Spare& s : codes_) {
      if (empty(s.code)) s.sym = NoSymbol;  // taken back by someone, or a new server
    }
    for (int code = max_code; code >= min_code; --code) {
      if (empty(code) && !is_spare(static_cast<KeyCode>(code)))
        codes_.push_back({static_cast<KeyCode>(code), NoSymbol, {}, false});
    }
  }
  bool has_spares() const { return !codes_.empty(); }
  bool is_spare(KeyCode code) const {
    return std::ranges::any_of(codes_, [&](const Spare& s) { return s.code == code; });
  }

  // The code for `sym`: the spare already bound to it, else the least recently used one if it is
  // free (bound by the next apply); none while every spare is in use.
  std::optional<KeyCode> reserve(KeySym sym) {
    const auto now = Clock::now();
    if (auto it = std::ranges::find(codes_, sym, &Spare::sym); it != codes_.end()) {
      it->used = now;
      return it->code;
    }
    auto oldest = std::ranges::min_element(codes_, {}, &Spare::used);
    if (oldest == codes_.end() || (oldest->sym != NoSymbol && now - oldest->used < kSpareReuse))
      return std::nullopt;
    oldest->sym = sym;
    oldest->used = now;
    oldest->pending = true;
    return oldest->code;
  }
  // When the least recently used spare is free again.
  Clock::time_point next_free() const {
    auto oldest = std::ranges::min_element(codes_, {}, &Spare::used);
    return oldest == codes_.end() ? Clock::now() : oldest->used + kSpareReuse;
  }

  // Binds the reserved codes in one mapping change over the range they span (the codes between
  // keep what `map` holds for them; `map` is updated) and syncs.
  void apply(Display* d, int min_code, int per, KeySym* map) {
    int lo = 0, hi = -1;
    for (const Spare& s : codes_) {
      if (!s.pending) continue;
      lo = hi < lo ? s.code : std::min<int>(lo, s.code);
      hi = std::max<int>(hi, s.code);
    }
    if (hi < lo) return;
    for (Spare& s : codes_) {
      if (!s.pending) continue;
      KeySym* at = map + (s.code - min_code) * per;
      std::fill(at, at + per, NoSymbol);
      for (int level = 0; level < std::min(per, 2); ++level) at[level] = s.sym;
      s.pending = false;
    }
    XChangeKeyboardMapping(d, lo, per, map + (lo - min_code) * per, hi - lo + 1);
    XSync(d, False);
  }

 private:
  struct Spare {
    KeyCode code;
    KeySym sym;  // NoSymbol: not bound by us
    Clock::time_point used;
    bool pending;  // reserved, not yet bound
  };

  void reset_all() {
    std::lock_guard lock(mutex);
    if (std::ranges::none_of(codes_, [](const Spare& s) { return s.sym != NoSymbol; })) return;
    // A process that typed and ends at once (devlink input) would take a binding back before the
    // client has looked up the keys typed with it: the reuse delay holds here too.
    Clock::time_point last{};
    for (const Spare& s : codes_) {
      if (s.sym != NoSymbol) last = std::max(last, s.used);
    }
    std::this_thread::sleep_until(last + kSpareReuse);
    Display* d = open_connection();
    if (!d) return;
    for (const Spare& s : codes_) {
      if (s.sym == NoSymbol) continue;
      int per = 0;
      KeySym* now = XGetKeyboardMapping(d, s.code, 1, &per);
      const bool ours = now && per > 0 && now[0] == s.sym;
      if (now) XFree(now);
      if (!ours) continue;
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(d, s.code, 2, none, 1);
    }
    XSync(d, False);
    close_connection(d);
  }

  std::vector<Spare> codes_;
};

class Post final : public ep::EventPost {
 public:
  Post(Hub& hub, bool has_xtest) : hub_(hub), has_xtest_(has_xtest) {}

  std::shared_ptr<ep::EventSource> create_source(ep::SourceState) override {
    if (!has_xtest_) return nullptr;
    return std::make_shared<ep::UserDataSource>();
  }
  std::optional<ep::Event> create_mouse_event(const ep::EventSource& source, std::uint32_t type,
                                              ep::Point at, std::uint32_t button) override {
    if (!std::isfinite(at.x) || !std::isfinite(at.y)) return std::nullopt;
    return ep::mouse_event(source, type, at, button);
  }
  std::optional<ep::Event> create_keyboard_event(const ep::EventSource& source,
                                                 std::uint16_t keycode, bool key_down) override {
    Display* d = connection();
    const auto sym = keysym_of(keycode);
    if (!d || !sym || XKeysymToKeycode(d, *sym) == 0) return std::nullopt;
    return ep::keyboard_event(source, keycode, key_down);
  }
  std::optional<ep::Event> create_scroll_wheel_event(const ep::EventSource& source,
                                                     std::uint32_t wheel_count, std::int32_t wheel1,
                                                     std::int32_t wheel2,
                                                     std::int32_t wheel3) override {
    return ep::scroll_wheel_event(source, wheel_count, wheel1, wheel2, wheel3);
  }

  void post(const ep::Event& e) override {
    Display* d = connection();
    if (!d || !has_xtest_) return;
    bool placed = false;  // a move or a button: the pointer was placed
    switch (e.type) {
      case ep::kMouseMoved:
      case ep::kLeftMouseDragged:
      case ep::kRightMouseDragged:
      case ep::kOtherMouseDragged:
        move(d, e.location);
        placed = true;
        break;
      case ep::kLeftMouseDown:
      case ep::kRightMouseDown:
      case ep::kOtherMouseDown:
      case ep::kLeftMouseUp:
      case ep::kRightMouseUp:
      case ep::kOtherMouseUp: {
        const bool down = e.type == ep::kLeftMouseDown || e.type == ep::kRightMouseDown ||
                          e.type == ep::kOtherMouseDown;
        const std::uint32_t platform_button =
            e.type == ep::kLeftMouseDown || e.type == ep::kLeftMouseUp     ? 0
            : e.type == ep::kRightMouseDown || e.type == ep::kRightMouseUp ? 1
                                                                           : e.button;
        move(d, e.location);
        placed = true;
        if (auto b = x_button(platform_button)) XTestFakeButtonEvent(d, *b, down, CurrentTime);
        break;
      }
      case ep::kScrollWheel:
        wheel(d, e.wheel1, 4, 5);
        wheel(d, e.wheel2, 6, 7);
        break;
      case ep::kKeyDown:
      case ep::kKeyUp:
        if (e.unicode) {
          if (e.type == ep::kKeyDown) type_text(d, *e.unicode, e.user_data);
        } else if (auto sym = keysym_of(e.keycode)) {
          if (const KeyCode k = XKeysymToKeycode(d, *sym))
            key(d, k, e.type == ep::kKeyDown, e.user_data);
        }
        break;
      default:
        break;
    }
    XSync(d, False);
    if (placed) hub_.note_pointer_posted();  // the server has the pointer where it was sent
  }

  bool key_state(std::uint16_t keycode) override {
    Display* d = connection();
    const auto sym = keysym_of(keycode);
    if (!d || !sym) return false;
    const KeyCode k = XKeysymToKeycode(d, *sym);
    if (k == 0) return false;
    char keys[32] = {};
    XQueryKeymap(d, keys);
    return (keys[k / 8] >> (k % 8)) & 1;
  }
  bool button_state(std::uint32_t button) override {
    Display* d = connection();
    const auto b = x_button(button);
    if (!d || !b) return false;
    int device = 0;
    if (!XIGetClientPointer(d, None, &device)) return false;
    Window root = 0, child = 0;
    double rx = 0, ry = 0, wx = 0, wy = 0;
    XIButtonState buttons{};
    XIModifierState mods{};
    XIGroupState group{};
    ErrorTrap trap;
    if (!XIQueryPointer(d, device, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy,
                        &buttons, &mods, &group) ||
        trap.failed(d)) {
      return false;
    }
    const bool down = static_cast<int>(*b) < buttons.mask_len * 8 && XIMaskIsSet(buttons.mask, *b);
    XFree(buttons.mask);
    return down;
  }
  // The pointer's pixel, read as the pixel's centre.
  std::optional<ep::Point> pointer_location() override {
    Display* d = connection();
    if (!d) return std::nullopt;
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask))
      return std::nullopt;
    return ep::Point{x + 0.5, y + 0.5};
  }
  bool cursor_visible() override { return true; }
  void associate_mouse_and_cursor(bool) override {}

 private:
  static void move(Display* d, ep::Point at) {
    XTestFakeMotionEvent(d, DefaultScreen(d), static_cast<int>(std::floor(at.x)),
                         static_cast<int>(std::floor(at.y)), CurrentTime);
  }
  static void wheel(Display* d, std::int32_t clicks, unsigned positive, unsigned negative) {
    const unsigned b = clicks > 0 ? positive : negative;
    for (std::int64_t i = 0; i < std::abs(static_cast<std::int64_t>(clicks)); ++i) {
      XTestFakeButtonEvent(d, b, True, CurrentTime);
      XTestFakeButtonEvent(d, b, False, CurrentTime);
    }
  }
  void key(Display* d, KeyCode k, bool down, std::int64_t user_data) {
    if (down) hub_.note_sent_press(k, user_data);
    XTestFakeKeyEvent(d, k, down, CurrentTime);
  }

  // Types a chunk: each character by a key that has its keysym at level 1 or 2, else by a spare
  // keycode bound to it (SpareRing). Nothing is typed when a character has no keysym, or needs
  // a spare code and the keyboard has none.
  void type_text(Display* d, const std::u16string& text, std::int64_t user_data) {
    std::vector<KeySym> syms;
    for (char32_t c : code_points(text)) {
      const auto sym = keysym_of_char(c);
      if (!sym) return;
      syms.push_back(*sym);
    }
    int min_code = 0, max_code = 0, per = 0;
    XDisplayKeycodes(d, &min_code, &max_code);
    KeySym* map =
        XGetKeyboardMapping(d, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per);
    if (!map) return;
    auto& ring = SpareRing::instance();
    std::unique_lock ring_lock(ring.mutex);
    ring.refresh(min_code, max_code, per, map);
    struct Stroke {
      KeyCode code = 0;  // 0: a spare code, reserved when its batch is bound
      bool shift = false;
    };
    std::vector<Stroke> strokes;
    for (KeySym sym : syms) {
      Stroke s;
      for (int level = 0; level < std::min(per, 2) && !s.code; ++level) {
        for (int code = min_code; code <= max_code && !s.code; ++code) {
          if (!ring.is_spare(static_cast<KeyCode>(code)) &&
              map[(code - min_code) * per + level] == sym)
            s = Stroke{static_cast<KeyCode>(code), level == 1};
        }
      }
      strokes.push_back(s);
    }
    if (!ring.has_spares() && std::ranges::any_of(strokes, [](auto& s) { return s.code == 0; })) {
      XFree(map);
      return;
    }
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    for (std::size_t i = 0; i < strokes.size();) {
      // A batch: the strokes up to the first whose character finds no free spare.
      std::size_t end = i;
      for (; end < strokes.size(); ++end) {
        if (strokes[end].code) continue;
        const auto code = ring.reserve(syms[end]);
        if (!code) break;
        strokes[end].code = *code;
      }
      if (end == i) {  // every spare is in use: wait for the oldest
        const auto until = ring.next_free();
        ring_lock.unlock();
        std::this_thread::sleep_until(until);
        ring_lock.lock();
        continue;
      }
      ring.apply(d, min_code, per, map);
      for (; i < end; ++i) {
        const auto& s = strokes[i];
        if (s.shift && shift) key(d, shift, true, user_data);
        key(d, s.code, true, user_data);
        key(d, s.code, false, user_data);
        if (s.shift && shift) key(d, shift, false, user_data);
      }
      XSync(d, False);
    }
    XFree(map);
  }

  Hub& hub_;
  const bool has_xtest_;
};

class Tap final : public et::Tap {
 public:
  explicit Tap(std::shared_ptr<TapCore> core) : core_(std::move(core)) {}
  std::shared_ptr<RunLoop::Source> create_run_loop_source() override {
    auto source = std::make_shared<RunLoop::Source>([core = core_] {
      for (;;) {
        et::TapEvent e;
        {
          std::lock_guard lock(core->mutex);
          if (core->pending.empty() || core->invalid) return;
          e = core->pending.front();
          core->pending.pop_front();
        }
        core->callback(e);
      }
    });
    std::lock_guard lock(core_->mutex);
    core_->loop = RunLoop::current();
    core_->source = source;
    return source;
  }
  void enable(bool enabled) override {
    std::lock_guard lock(core_->mutex);
    core_->enabled = enabled;
    if (!enabled) core_->pending.clear();
  }
  void invalidate() override {
    std::lock_guard lock(core_->mutex);
    core_->invalid = true;
    core_->pending.clear();
  }

 private:
  std::shared_ptr<TapCore> core_;
};

class Taps final : public et::EventTaps {
 public:
  explicit Taps(Hub& hub) : hub_(hub) {}
  std::shared_ptr<et::Tap> create_key_down_listener(et::TapCallback callback) override {
    if (!hub_.has_xinput() || !callback) return nullptr;
    auto core = std::make_shared<TapCore>();
    core->callback = std::move(callback);
    hub_.add_tap(core);
    return std::make_shared<Tap>(std::move(core));
  }

 private:
  Hub& hub_;
};

}  // namespace

std::unique_ptr<ep::EventPost> make_event_post(Hub& hub, bool has_xtest) {
  return std::make_unique<Post>(hub, has_xtest);
}
std::unique_ptr<et::EventTaps> make_event_taps(Hub& hub) {
  return std::make_unique<Taps>(hub);
}

}  // namespace kesu::platform::x11
