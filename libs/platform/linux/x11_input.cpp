#include "platform/linux/x11_input.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cmath>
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
    switch (e.type) {
      case ep::kMouseMoved:
      case ep::kLeftMouseDragged:
      case ep::kRightMouseDragged:
      case ep::kOtherMouseDragged:
        move(d, e.location);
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
  // keycode bound to it until the chunk ends. Nothing is typed when a character cannot be.
  void type_text(Display* d, const std::u16string& text, std::int64_t user_data) {
    int min_code = 0, max_code = 0, per = 0;
    XDisplayKeycodes(d, &min_code, &max_code);
    KeySym* map =
        XGetKeyboardMapping(d, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per);
    if (!map) return;
    auto sym_at = [&](int code, int level) {
      return level < per ? map[(code - min_code) * per + level] : NoSymbol;
    };
    struct Stroke {
      KeyCode code;
      bool shift;
    };
    std::vector<Stroke> strokes;
    std::vector<std::pair<KeySym, KeyCode>> bound;
    int next_spare = max_code;
    bool ok = true;
    for (char32_t c : code_points(text)) {
      const auto sym = keysym_of_char(c);
      if (!sym) {
        ok = false;
        break;
      }
      std::optional<Stroke> s;
      for (int code = min_code; code <= max_code && !s; ++code) {
        if (sym_at(code, 0) == *sym) s = Stroke{static_cast<KeyCode>(code), false};
      }
      for (int code = min_code; code <= max_code && !s; ++code) {
        if (sym_at(code, 1) == *sym) s = Stroke{static_cast<KeyCode>(code), true};
      }
      for (const auto& [bsym, bcode] : bound) {
        if (!s && bsym == *sym) s = Stroke{bcode, false};
      }
      if (!s) {
        while (next_spare >= min_code) {
          bool empty = true;
          for (int level = 0; level < per; ++level)
            empty = empty && sym_at(next_spare, level) == NoSymbol;
          if (empty) break;
          --next_spare;
        }
        if (next_spare < min_code) {
          ok = false;
          break;
        }
        bound.emplace_back(*sym, static_cast<KeyCode>(next_spare));
        s = Stroke{static_cast<KeyCode>(next_spare), false};
        --next_spare;
      }
      strokes.push_back(*s);
    }
    XFree(map);
    if (!ok) return;
    for (auto [sym, code] : bound) {
      KeySym syms[2] = {sym, sym};
      XChangeKeyboardMapping(d, code, 2, syms, 1);
    }
    if (!bound.empty()) XSync(d, False);
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    for (const auto& s : strokes) {
      if (s.shift && shift) key(d, shift, true, user_data);
      key(d, s.code, true, user_data);
      key(d, s.code, false, user_data);
      if (s.shift && shift) key(d, shift, false, user_data);
    }
    XSync(d, False);
    for (auto [sym, code] : bound) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(d, code, 2, none, 1);
    }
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
