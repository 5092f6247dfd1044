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
};

}  // namespace kesu::platform::shell_windows
