// The key codes the input side posts, as X keysyms of a US keyboard: the named keys, the fixed
// US table's keys, the right-hand twins of the modifiers and F13 to F20. Unknown codes have none.
//
//   if (auto sym = x11::keysym_of(53)) XKeysymToKeycode(d, *sym);   // Escape
//   x11::key_code_of(XK_Escape);                                    // 53
#pragma once

#include <cstdint>
#include <optional>

namespace kesu::platform::x11 {

[[nodiscard]] std::optional<unsigned long> keysym_of(std::uint16_t key_code);
// The table reversed; none for a keysym no code maps to.
[[nodiscard]] std::optional<std::uint16_t> key_code_of(unsigned long keysym);

}  // namespace kesu::platform::x11
