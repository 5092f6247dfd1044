// The X11 backend's pure parts: the cursor drawn on a grab, the box filter, and the key table the
// input side and the key tap share.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <algorithm>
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
    draw_cursor(g.bytes.data(), Grab::kWidth, Grab::kHeight, Grab::kRow, cursor, 2, 2, c.x, c.y);
    std::size_t changed = 0;
    for (std::size_t y = 0; y < Grab::kHeight; ++y) {
      for (std::size_t x = 0; x < Grab::kWidth; ++x) changed += g.at(x, y)[2] != 0x11;
    }
    if (c.red_inside) {
      const std::uint8_t* red = g.at(c.red_x, c.red_y);
      // The fourth byte is padding, left as it was (the reader makes the pixel opaque).
      EXPECT_EQ((std::vector<int>{red[0], red[1], red[2], red[3]}),
                (std::vector<int>{0, 0, 255, 0x11}))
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

// The box average written out plainly: every output pixel summed from its block and divided.
std::vector<std::uint8_t> plain_box(const std::vector<std::uint8_t>& from, std::size_t fw,
                                    std::size_t fh, std::size_t row, std::size_t tw,
                                    std::size_t th) {
  std::vector<std::uint8_t> to(tw * th * 4);
  for (std::size_t oy = 0; oy < th; ++oy) {
    const std::size_t y0 = oy * fh / th, y1 = std::max(y0 + 1, (oy + 1) * fh / th);
    for (std::size_t ox = 0; ox < tw; ++ox) {
      const std::size_t x0 = ox * fw / tw, x1 = std::max(x0 + 1, (ox + 1) * fw / tw);
      for (std::size_t c = 0; c < 4; ++c) {
        std::uint64_t sum = 0;
        for (std::size_t y = y0; y < y1; ++y) {
          for (std::size_t x = x0; x < x1; ++x) sum += from[y * row + x * 4 + c];
        }
        const std::uint64_t n = (y1 - y0) * (x1 - x0);
        to[(oy * tw + ox) * 4 + c] = static_cast<std::uint8_t>((sum + n / 2) / n);
      }
    }
  }
  return to;
}

TEST(X11Pixels, BoxFilterEqualsThePlainAverageAtEveryRatio) {
  struct Size {
    std::size_t fw, fh, tw, th;
  };
  // Ratios just above 1 (the 6016 → 5461 budget case, scaled down), 1.5, 2, 2.5, odd widths that
  // leave vector tails, one row or column, blocks of exactly 257 pixels (the widest the 16-bit
  // sums take) and 258 and far more (summed another way).
  std::uint32_t seed = 1;
  for (const Size z :
       {Size{602, 339, 547, 308}, Size{300, 200, 200, 133}, Size{64, 32, 32, 16},
        Size{125, 41, 50, 17}, Size{17, 3, 16, 2}, Size{9, 1, 2, 1}, Size{1, 9, 1, 4},
        Size{257, 2, 1, 2}, Size{258, 1, 1, 1}, Size{129, 2, 1, 1}, Size{640, 400, 3, 2}}) {
    const std::size_t row = z.fw * 4 + 8;  // padded source rows
    std::vector<std::uint8_t> from(row * z.fh);
    for (auto& b : from) {
      seed = seed * 1664525u + 1013904223u;
      b = static_cast<std::uint8_t>(seed >> 24);
    }
    // Saturated corners: the largest sums a block can hold.
    for (std::size_t i = 0; i < z.fw * 4 && z.fh > 1; ++i)
      from[i] = from[(z.fh - 1) * row + i] = 255;
    std::vector<std::uint8_t> to(z.tw * z.th * 4);
    box_filter(from.data(), z.fw, z.fh, row, to.data(), z.tw, z.th, z.tw * 4);
    EXPECT_EQ(to, plain_box(from, z.fw, z.fh, row, z.tw, z.th))
        << z.fw << "x" << z.fh << " -> " << z.tw << "x" << z.th;
  }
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
