#include "platform/linux/x11_keys.h"

#include <X11/keysym.h>

#include <array>
#include <utility>

namespace kesu::platform::x11 {
namespace {

struct Row {
  std::uint16_t code;
  unsigned long keysym;
};

// clang-format off
constexpr Row kKeys[] = {
    // Letters, digits and punctuation, unshifted.
    {0, XK_a}, {1, XK_s}, {2, XK_d}, {3, XK_f}, {4, XK_h}, {5, XK_g}, {6, XK_z}, {7, XK_x},
    {8, XK_c}, {9, XK_v}, {11, XK_b}, {12, XK_q}, {13, XK_w}, {14, XK_e}, {15, XK_r},
    {16, XK_y}, {17, XK_t}, {18, XK_1}, {19, XK_2}, {20, XK_3}, {21, XK_4}, {22, XK_6},
    {23, XK_5}, {24, XK_equal}, {25, XK_9}, {26, XK_7}, {27, XK_minus}, {28, XK_8}, {29, XK_0},
    {30, XK_bracketright}, {31, XK_o}, {32, XK_u}, {33, XK_bracketleft}, {34, XK_i}, {35, XK_p},
    {37, XK_l}, {38, XK_j}, {39, XK_apostrophe}, {40, XK_k}, {41, XK_semicolon},
    {42, XK_backslash}, {43, XK_comma}, {44, XK_slash}, {45, XK_n}, {46, XK_m}, {47, XK_period},
    {49, XK_space}, {50, XK_grave},
    // Named keys.
    {36, XK_Return}, {48, XK_Tab}, {51, XK_BackSpace}, {53, XK_Escape}, {55, XK_Super_L},
    {56, XK_Shift_L}, {57, XK_Caps_Lock}, {58, XK_Alt_L}, {59, XK_Control_L},
    {115, XK_Home}, {116, XK_Prior}, {117, XK_Delete}, {119, XK_End}, {121, XK_Next},
    {123, XK_Left}, {124, XK_Right}, {125, XK_Down}, {126, XK_Up},
    {122, XK_F1}, {120, XK_F2}, {99, XK_F3}, {118, XK_F4}, {96, XK_F5}, {97, XK_F6},
    {98, XK_F7}, {100, XK_F8}, {101, XK_F9}, {109, XK_F10}, {103, XK_F11}, {111, XK_F12},
    // Right-hand modifiers and the function keys beyond F12, for shortcuts.
    {54, XK_Super_R}, {60, XK_Shift_R}, {61, XK_Alt_R}, {62, XK_Control_R},
    {105, XK_F13}, {107, XK_F14}, {113, XK_F15}, {106, XK_F16}, {64, XK_F17}, {79, XK_F18},
    {80, XK_F19}, {90, XK_F20},
};
// clang-format on

constexpr auto kByCode = [] {
  std::array<unsigned long, 128> t{};
  for (const auto& r : kKeys) t[r.code] = r.keysym;
  return t;
}();

}  // namespace

std::optional<unsigned long> keysym_of(std::uint16_t key_code) {
  if (key_code >= kByCode.size() || kByCode[key_code] == 0) return std::nullopt;
  return kByCode[key_code];
}

std::optional<std::uint16_t> key_code_of(unsigned long keysym) {
  for (const auto& r : kKeys) {
    if (r.keysym == keysym) return r.code;
  }
  return std::nullopt;
}

}  // namespace kesu::platform::x11
