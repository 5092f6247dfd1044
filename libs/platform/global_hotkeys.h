// System-wide keyboard shortcuts: a key with modifiers that reaches the program whichever window
// has the focus, reported with the identifier it was registered with. The key is a macOS virtual
// key code and the modifiers the Carbon modifier bits the shell's settings map to; a backend
// translates them to its own system's keys.
//
//   auto hotkeys = open_hotkeys(loop);        // the system's (linux/x11_hotkeys.h) or the stand-in
//   hotkeys->on_pressed([](std::optional<std::uint32_t> id) { toggle(id.value_or(1)); });
//   auto held = hotkeys->register_hotkey(11, kControl | kShift, 1);   // Ctrl+Shift+B
//   if (!held) show("unavailable");
//   held.reset();                              // the shortcut reaches other programs again
//
// Presses arrive on the main loop. A registration is released when its handle goes, which must be
// before the facility goes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace kesu::platform::global_hotkeys {

// Carbon's modifier bits.
inline constexpr std::uint32_t kCommand = 256;
inline constexpr std::uint32_t kShift = 512;
inline constexpr std::uint32_t kOption = 2048;
inline constexpr std::uint32_t kControl = 4096;

// A held shortcut; released when destroyed.
class Registration {
 public:
  virtual ~Registration() = default;
};

class GlobalHotkeys {
 public:
  virtual ~GlobalHotkeys() = default;
  // Main thread. Called for each press of a registered shortcut with its identifier (none when
  // the system's report of it cannot be read). Replaces an earlier handler; false when the
  // system gives no way to hear presses.
  virtual bool on_pressed(std::function<void(std::optional<std::uint32_t> id)> handler) = 0;
  // Main thread. None when the shortcut cannot be had: no key of that code, no display, or
  // another program holds it.
  [[nodiscard]] virtual std::unique_ptr<Registration> register_hotkey(std::uint16_t key_code,
                                                                      std::uint32_t modifiers,
                                                                      std::uint32_t id) = 0;
};

}  // namespace kesu::platform::global_hotkeys
