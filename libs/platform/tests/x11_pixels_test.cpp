// The X11 backend's pure parts: the pass that makes a grab a sample (alpha and the cursor), the
// box filter, and the key table the input side and the key tap share.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/linux/x11_capture.h"
#include "platform/linux/x11_keys.h"

namespace kesu::platform::x11 {
namespace {

// A 4×3 grab with rows padded to 20 bytes; the padding must stay untouched.
struct Grab {
  static constexpr std::size_t kWidth = 4, kHeight = 3, kRow = 20;
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kRow * kHeight, 0x11);
  std::uint8_t* at(std::size_t x, std::size_t y) { return bytes.data() + y * kRow + x * 4; }
};

TEST(X11Pixels, AlphaIsOpaqueAndRowPaddingUntouched) {
  Grab g;
  finish_pixels(g.bytes.data(), Grab::kWidth, Grab::kHeight, Grab::kRow, nullptr, 0, 0, 0, 0);
  for (std::size_t y = 0; y < Grab::kHeight; ++y) {
    for (std::size_t x = 0; x < Grab::kWidth; ++x) {
      EXPECT_EQ(g.at(x, y)[3], 255);
      EXPECT_EQ(g.at(x, y)[0], 0x11);
    }
    for (std::size_t pad = Grab::kWidth * 4; pad < Grab::kRow; ++pad) {
      EXPECT_EQ(g.bytes[y * Grab::kRow + pad], 0x11) << "row " << y;
    }
  }
}

TEST(X11Pixels, CursorIsBlendedPremultipliedAndClippedAtEveryEdge) {
  // A 2×2 cursor: opaque red, transparent, half-covering white (premultiplied), opaque blue.
  const unsigned long cursor[] = {0xffff0000UL, 0x00000000UL, 0x80808080UL, 0xff0000ffUL};
  struct Case {
    int x, y;
    std::size_t red_x, red_y;  // where the red pixel lands, when it does
    bool red_inside;
  };
  for (const Case c : {Case{1, 1, 1, 1, true}, Case{-1, -1, 0, 0, false}, Case{3, 2, 3, 2, true},
                       Case{4, 0, 0, 0, false}, Case{-5, 1, 0, 0, false}}) {
    Grab g;
    finish_pixels(g.bytes.data(), Grab::kWidth, Grab::kHeight, Grab::kRow, cursor, 2, 2, c.x, c.y);
    std::size_t changed = 0;
    for (std::size_t y = 0; y < Grab::kHeight; ++y) {
      for (std::size_t x = 0; x < Grab::kWidth; ++x) changed += g.at(x, y)[2] != 0x11;
    }
    if (c.red_inside) {
      const std::uint8_t* red = g.at(c.red_x, c.red_y);
      EXPECT_EQ((std::vector<int>{red[0], red[1], red[2], red[3]}),
                (std::vector<int>{0, 0, 255, 255}))
          << c.x << "," << c.y;
    }
    if (c.x == 1 && c.y == 1) {
      // Half white over 0x11: 0x80 + 0x11 × 127/255 rounded.
      EXPECT_EQ(g.at(1, 2)[0], 0x80 + 8);
      EXPECT_EQ(g.at(2, 1)[2], 0x11);  // transparent: unchanged
      EXPECT_EQ(g.at(2, 2)[0], 255);   // blue
      EXPECT_EQ(changed, 3u);
    }
    if (c.x == -1 && c.y == -1) {  // only the blue corner lands, at the origin
      EXPECT_EQ(changed, 1u);
      EXPECT_EQ(g.at(0, 0)[0], 255);
    }
    if (c.x == 4 || c.x == -5) {
      EXPECT_EQ(changed, 0u);
    }
  }
}

TEST(X11Pixels, BoxFilterAveragesEachSourceBlockIncludingUnevenRatios) {
  // 4×2 source → 2×1: each output pixel averages a 2×2 block.
  std::vector<std::uint8_t> from(4 * 4 * 2);
  for (std::size_t i = 0; i < 8; ++i) {
    const auto v = static_cast<std::uint8_t>(i * 10);
    from[i * 4] = v, from[i * 4 + 1] = 0, from[i * 4 + 2] = 255, from[i * 4 + 3] = 255;
  }
  std::vector<std::uint8_t> to(2 * 4);
  box_filter(from.data(), 4, 2, 16, to.data(), 2, 1, 8);
  EXPECT_EQ(to[0], (0 + 10 + 40 + 50 + 2) / 4);
  EXPECT_EQ(to[4], (20 + 30 + 60 + 70 + 2) / 4);
  EXPECT_EQ(to[2], 255);
  EXPECT_EQ(to[3], 255);
  // 3 → 2 columns: every source column lands in some output pixel, none is read out of range.
  std::vector<std::uint8_t> three = {10, 10, 10, 255, 20, 20, 20, 255, 90, 90, 90, 255};
  std::vector<std::uint8_t> two(8);
  box_filter(three.data(), 3, 1, 12, two.data(), 2, 1, 8);
  EXPECT_EQ(two[0], 10);
  EXPECT_EQ(two[4], 55);
}

TEST(X11Keys, NamedTwinAndFunctionKeysMapBothWaysAndOthersHaveNone) {
  struct Row {
    std::uint16_t code;
    unsigned long keysym;
  };
  for (const Row r :
       {Row{0, XK_a}, Row{53, XK_Escape}, Row{36, XK_Return}, Row{55, XK_Super_L},
        Row{58, XK_Alt_L}, Row{51, XK_BackSpace}, Row{117, XK_Delete}, Row{116, XK_Prior},
        Row{121, XK_Next}, Row{54, XK_Super_R}, Row{62, XK_Control_R}, Row{105, XK_F13},
        Row{90, XK_F20}, Row{50, XK_grave}, Row{122, XK_F1}}) {
    EXPECT_EQ(keysym_of(r.code), r.keysym) << r.code;
    EXPECT_EQ(key_code_of(r.keysym), r.code) << r.code;
  }
  for (std::uint16_t none : {10, 52, 63, 127, 128, 0xffff})
    EXPECT_EQ(keysym_of(none), std::nullopt);
  EXPECT_EQ(key_code_of(XK_A), std::nullopt);  // the table holds the unshifted keysyms
}

}  // namespace
}  // namespace kesu::platform::x11
