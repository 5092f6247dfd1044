// The keyboard layout as the input kernel reads it to find the key of a character: the current
// layout (or the current ASCII-capable one) and the translation of a key code with a modifier
// state into the characters it types; and whether the caller is the process's main thread, the
// only thread that may ask.
//
//   namespace kl = kesu::platform::keyboard_layout;
//   if (kl::is_main_thread())
//     if (auto layout = kl::keyboard_layouts().current_layout())
//       auto units = layout->translate(0, 0);           // none: no translation
//
// Linux has no layout source: both layouts are none and the kernel uses its fixed table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kesu::platform::keyboard_layout {

// Modifier states of a translation.
inline constexpr std::uint32_t kNoModifier = 0;
inline constexpr std::uint32_t kShiftState = 2;

class Layout {
 public:
  virtual ~Layout() = default;
  // The UTF-16 units that a key-down of `keycode` types in `modifier_state`, dead keys off;
  // none when the translation fails.
  [[nodiscard]] virtual std::optional<std::u16string> translate(std::uint16_t keycode,
                                                                std::uint32_t modifier_state) = 0;
};

class KeyboardLayouts {
 public:
  virtual ~KeyboardLayouts() = default;
  // Null when there is none (or it has no layout data).
  [[nodiscard]] virtual std::shared_ptr<Layout> current_layout() = 0;
  [[nodiscard]] virtual std::shared_ptr<Layout> current_ascii_capable_layout() = 0;
};

// The process's backend.
[[nodiscard]] KeyboardLayouts& keyboard_layouts();

// Whether the calling thread is the process's main thread.
[[nodiscard]] bool is_main_thread();

}  // namespace kesu::platform::keyboard_layout
