// The desktop shell's two windows: the orb panel (a small borderless panel floating above
// everything, on every workspace, never in the task bar, not taking focus unless asked) and the
// chat window (a titled, closable, resizable window). Frames are in the screens' coordinates
// (screens.h: points, origin bottom left).
//
//   auto orb = toolkit.create_window({.kind = WindowKind::orb_panel,
//                                     .title = "Tavren · 桌面伙伴", .frame = {x, y, 70, 70}});
//   if (!orb) return "orb_window_failed";
//   orb->set_frame(fitted);
//   orb->order_front();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/screens.h"

namespace kesu::platform::shell_windows {

enum class WindowKind { orb_panel, chat_window };

struct Colour {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

// An oval filling the square at (x, y) of side `side`, from the window's bottom-left corner.
struct Oval {
  screens::Rect square;
  double red = 0, green = 0, blue = 0, alpha = 1;  // sRGB, 0 to 1
  bool operator==(const Oval&) const = default;
};

// The chat window's chrome: the system's title bar and frame (standard), or none, the page
// drawing its own title area (floating, borderless).
enum class Chrome : std::uint8_t { standard, floating, borderless };

// How the chat window looks and behaves: its chrome, its level (0 normal, 3 above the others),
// its alpha (0 to 255, the whole window), whether its background is opaque (else clear where the
// page draws nothing), whether it casts a shadow and whether the mouse passes through it.
struct Look {
  Chrome chrome = Chrome::standard;
  int level = 0;
  std::uint8_t alpha = 255;
  bool opaque = true;
  bool shadow = true;
  bool ignore_mouse = false;
  bool operator==(const Look&) const = default;
};

// What the chat window tells its owner, on the main thread. The close button never closes the
// window: `close` decides what it means.
struct WindowEvents {
  std::function<void()> close;
  std::function<void()> resized;
  std::function<void()> miniaturized;
  std::function<void()> deminiaturized;
  std::function<void()> resigned_key;
};

// Whether a point of the window (points from its top-left corner) takes clicks.
using HitShape = std::function<bool(double x, double y_from_top)>;

struct WindowSpec {
  WindowKind kind = WindowKind::chat_window;
  std::string title;  // passed through ns_string
  screens::Rect frame;
  // The chat window's background; the orb panel is always clear.
  Colour background;
};

class Window {
 public:
  virtual ~Window() = default;
  [[nodiscard]] virtual screens::Rect frame() = 0;
  virtual void set_frame(const screens::Rect& frame) = 0;
  // The index of the screen the window lies on most, or none when it is on no known screen.
  [[nodiscard]] virtual std::optional<std::size_t> screen() = 0;
  // Shows the window above the others (the chat window also takes the focus).
  virtual void order_front() = 0;
  virtual void order_out() = 0;
  [[nodiscard]] virtual bool visible() = 0;

  // The orb panel's own; other windows ignore them.
  // Clicks reach the window only where `contains` answers true (the window's size as it is when
  // asked); elsewhere they fall through to whatever lies below. None: everywhere.
  virtual void set_hit_shape(HitShape contains) { (void)contains; }
  // Drawn beneath the window's content, so it shows while the content is hidden; none: nothing.
  virtual void set_fallback_oval(std::optional<Oval> oval) { (void)oval; }
  // Clicks that reach the window itself rather than a view inside it: the primary button's
  // presses with their click count, and the secondary button's releases.
  virtual void on_clicks(std::function<void(int count)> primary, std::function<void()> secondary) {
    (void)primary;
    (void)secondary;
  }

  // The chat window's own; other windows ignore them.
  virtual void set_look(const Look& look) { (void)look; }
  // The window's appearance follows the page's theme choice.
  virtual void set_dark_appearance(bool dark) { (void)dark; }
  virtual void on_events(WindowEvents events) { (void)events; }
  // Shows the window above the others without taking the focus.
  virtual void order_front_regardless() { order_front(); }
  // Whether the window has the keyboard focus.
  [[nodiscard]] virtual bool key() { return false; }
  [[nodiscard]] virtual bool miniaturized() { return false; }
  virtual void miniaturize() {}
  virtual void deminiaturize() {}
  // Maximised, or back to the size before.
  virtual void zoom() {}
  // Lets the user move the window with the pointer's press in progress; false when the primary
  // button is not held (nothing to drag with).
  virtual bool perform_drag() { return false; }
};

class Windows {
 public:
  virtual ~Windows() = default;
  // None when the system cannot make the window.
  [[nodiscard]] virtual std::unique_ptr<Window> create_window(const WindowSpec& spec) = 0;
  // Regular (a task bar entry while a window shows) or accessory (none).
  virtual void set_activation_policy(bool regular) = 0;
  // Called once the screens' arrangement changed (main thread).
  virtual void on_screens_changed(std::function<void()> handler) = 0;

  // The pointer's location in screen points, and whether its primary button is held now.
  [[nodiscard]] virtual screens::Point pointer_location() { return {}; }
  [[nodiscard]] virtual bool primary_button_pressed() { return false; }
  // A nested loop that holds the pointer and the keyboard for `window`: `dragged` gets the
  // pointer's location at each motion, until the primary button is released, a key is pressed
  // or no more events can come (that event is consumed). Posted work may run meanwhile.
  virtual void track_drag(Window& window, const std::function<void(screens::Point)>& dragged) {
    (void)window;
    (void)dragged;
  }
};

}  // namespace kesu::platform::shell_windows
