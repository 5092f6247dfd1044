#include "device-link/frames/native_image.h"

#include <gtest/gtest.h>

#include <cmath>

#include "device-link/frames/png.h"
#include "device-link/frames/tests/png_decode.h"

namespace kesu::device_link::native_image {
namespace {

using E = NativeImageEncoding;

std::vector<std::uint8_t> opaque(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 5) {
  auto px = testing::random_bytes(std::size_t{w} * h * 4, seed);
  for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  return px;
}

TEST(NativeImage, WholeFrameAtItsOwnSizeIsThePixelsUnscaled) {
  const auto px = opaque(37, 23);
  auto tri = native_image_png_with_encoding(px, {37, 23}, {-5, 7}, {-5, 7, 37, 23}, {37, 23},
                                            E::RgbaTriangle);
  ASSERT_TRUE(tri) << tri.error();
  auto decoded = testing::decode_png(*tri);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->channels, 4);  // always RGBA for the triangle encoding
  EXPECT_EQ(decoded->pixels, px);

  auto cubic = native_image_png_with_encoding(px, {37, 23}, {-5, 7}, {-5, 7, 37, 23}, {37, 23},
                                              E::OpaqueRgbCatmullRom);
  ASSERT_TRUE(cubic);
  decoded = testing::decode_png(*cubic);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->channels, 3);
  EXPECT_EQ(decoded->pixels, png::rgba_to_rgb(px));

  auto translucent = px;
  translucent[4 * 50 + 3] = 254;
  cubic = native_image_png_with_encoding(translucent, {37, 23}, {0, 0}, {0, 0, 37, 23}, {37, 23},
                                         E::OpaqueRgbCatmullRom);
  ASSERT_TRUE(cubic);
  EXPECT_EQ(testing::decode_png(*cubic)->channels, 4);
}

TEST(NativeImage, RegionIsCutFromTheFrameInGlobalPixels) {
  const auto px = opaque(10, 8);
  auto png = native_image_png_with_encoding(px, {10, 8}, {100, -50}, {103, -48, 4, 3}, {4, 3},
                                            E::RgbaTriangle);
  ASSERT_TRUE(png);
  auto decoded = testing::decode_png(*png);
  ASSERT_TRUE(decoded);
  std::vector<std::uint8_t> want;
  for (int y = 2; y < 5; ++y) want.insert(want.end(), &px[(y * 10 + 3) * 4], &px[(y * 10 + 7) * 4]);
  EXPECT_EQ(decoded->pixels, want);
}

TEST(NativeImage, FailuresGiveTheirTexts) {
  const auto px = opaque(10, 8);
  const std::vector<std::uint8_t> none;
  struct Case {
    std::span<const std::uint8_t> rgba;
    FrameSize frame;
    FrameOrigin origin;
    ImageRect rect;
    SentSize sent;
    const char* text;
  } cases[] = {
      {none, {0x80000000u, 0x80000000u}, {}, {0, 0, 1, 1}, {1, 1}, "frame dimensions overflow"},
      {std::span(px).first(px.size() - 1),
       {10, 8},
       {},
       {0, 0, 1, 1},
       {1, 1},
       "frame RGBA length does not match its dimensions"},
      {none, {0, 8}, {}, {0, 0, 1, 1}, {1, 1}, "frame RGBA length does not match its dimensions"},
      {px, {10, 8}, {1, 0}, {INT64_MIN, 0, 1, 1}, {1, 1}, "image x overflow"},
      {px, {10, 8}, {0, -1}, {0, INT64_MAX, 1, 1}, {1, 1}, "image y overflow"},
      {px, {10, 8}, {-1, 0}, {INT64_MAX - 1, 0, 1, 1}, {1, 1}, "image right overflow"},  // left =
                                                                                         // MAX
      {px, {10, 8}, {0, 0}, {0, 5, 1, INT64_MAX}, {1, 1}, "image bottom overflow"},
      {px,
       {10, 8},
       {0, 0},
       {1, 0, 10, 8},
       {1, 1},
       "image rectangle is outside the bound original frame"},
      {px,
       {10, 8},
       {5, 0},
       {4, 0, 2, 2},
       {1, 1},
       "image rectangle is outside the bound original frame"},
      {px,
       {10, 8},
       {0, 0},
       {0, -1, 2, 2},
       {1, 1},
       "image rectangle is outside the bound original frame"},
      {px,
       {10, 8},
       {0, 0},
       {0, 7, 2, 2},
       {1, 1},
       "image rectangle is outside the bound original frame"},
      {px,
       {10, 8},
       {0, 0},
       {0, 0, 0, 2},
       {1, 1},
       "image rectangle is outside the bound original frame"},
      {px, {10, 8}, {0, 0}, {0, 0, 4, 4}, {0, 2}, "image sent size must be 1..rectangle size"},
      {px, {10, 8}, {0, 0}, {0, 0, 4, 4}, {2, 0}, "image sent size must be 1..rectangle size"},
      {px, {10, 8}, {0, 0}, {0, 0, 4, 4}, {5, 4}, "image sent size must be 1..rectangle size"},
      {px, {10, 8}, {0, 0}, {0, 0, 4, 4}, {4, 5}, "image sent size must be 1..rectangle size"},
  };
  for (const auto& c : cases) {
    for (E e : {E::RgbaTriangle, E::OpaqueRgbCatmullRom}) {
      auto r = native_image_png_with_encoding(c.rgba, c.frame, c.origin, c.rect, c.sent, e);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.text);
    }
  }
}

TEST(Resample, TriangleWeightsForFourToTwo) {
  // Target 0 takes sources 0, 1, 2 with 3/7, 3/7, 1/7; target 1 takes 1, 2, 3 with 1/7, 3/7, 3/7.
  // Channel values 0, 70, 140, 210 give 50 and 160 (a plain average would give 35 and 175).
  const std::vector<std::uint8_t> row = {0,   0,  0,   255, 70,  7,  70,  255,
                                         140, 14, 140, 255, 210, 21, 210, 255};
  const std::vector<std::uint8_t> want = {50, 5, 50, 255, 160, 16, 160, 255};
  EXPECT_EQ(resample(row, 4, 1, 2, 1, E::RgbaTriangle), want);
  EXPECT_EQ(resample(row, 1, 4, 1, 2, E::RgbaTriangle), want);  // the same along the other axis
}

// The resampler as its definition reads, pixel by pixel, in 32-bit floats: for each target
// pixel, the vertical sums of the source columns it needs, then their horizontal sum. It shares
// no code with the banded implementation, and its bytes must be the same, exactly: one step off
// in one channel is a different PNG, which the service refuses.
struct Axis {
  std::int64_t first = 0;
  std::vector<float> weights;  // normalised
};

std::vector<Axis> reference_axis(std::uint32_t n, std::uint32_t m, bool cubic) {
  auto kernel = [cubic](float x) {
    const float a = std::fabs(x);
    if (!cubic) return a < 1.0f ? 1.0f - a : 0.0f;
    const float a2 = a * a;
    const float a3 = a2 * a;
    if (a < 1.0f) return (9.0f * a3 - 15.0f * a2 + 6.0f) / 6.0f;
    if (a < 2.0f) return (-3.0f * a3 + 15.0f * a2 - 24.0f * a + 12.0f) / 6.0f;
    return 0.0f;
  };
  const float support = cubic ? 2.0f : 1.0f;
  const float ratio = static_cast<float>(n) / static_cast<float>(m);
  const float scale = std::max(ratio, 1.0f);
  std::vector<Axis> out(m);
  for (std::uint32_t i = 0; i < m; ++i) {
    const float centre = (static_cast<float>(i) + 0.5f) * ratio;
    Axis& a = out[i];
    a.first = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(std::floor(centre - support * scale)), 0, std::int64_t{n} - 1);
    const std::int64_t end = std::max<std::int64_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(std::ceil(centre + support * scale)), n),
        a.first + 1);
    float sum = 0.0f;
    for (std::int64_t j = a.first; j < end; ++j) {
      a.weights.push_back(kernel((static_cast<float>(j) - (centre - 0.5f)) / scale));
      sum += a.weights.back();
    }
    for (float& w : a.weights) w /= sum;
  }
  return out;
}

std::vector<std::uint8_t> reference_resample(const std::vector<std::uint8_t>& src, std::uint32_t sw,
                                             std::uint32_t sh, std::uint32_t tw, std::uint32_t th,
                                             bool cubic) {
  const auto rows = reference_axis(sh, th, cubic);
  const auto cols = reference_axis(sw, tw, cubic);
  std::vector<std::uint8_t> out(std::size_t{tw} * th * 4);
  for (std::uint32_t y = 0; y < th; ++y) {
    for (std::uint32_t x = 0; x < tw; ++x) {
      for (std::size_t ch = 0; ch < 4; ++ch) {
        float value = 0.0f;
        for (std::size_t kx = 0; kx < cols[x].weights.size(); ++kx) {
          const std::size_t column = static_cast<std::size_t>(cols[x].first) + kx;
          float vertical = 0.0f;
          for (std::size_t ky = 0; ky < rows[y].weights.size(); ++ky) {
            const std::size_t row = static_cast<std::size_t>(rows[y].first) + ky;
            vertical += static_cast<float>(src[(row * sw + column) * 4 + ch]) * rows[y].weights[ky];
          }
          value += vertical * cols[x].weights[kx];
        }
        out[(std::size_t{y} * tw + x) * 4 + ch] =
            static_cast<std::uint8_t>(std::round(std::clamp(value, 0.0f, 255.0f)));
      }
    }
  }
  return out;
}

TEST(Resample, BytesEqualTheDefinitionExactly) {
  struct Case {
    std::uint32_t sw, sh, tw, th;
  };
  // Small shapes, one each way, and one wide enough that the rows between the passes come in
  // several bands (2048 columns of floats are 32 KiB a row).
  const Case cases[] = {{13, 9, 5, 4}, {40, 7, 39, 3}, {6, 30, 6, 11}, {2048, 150, 700, 97}};
  for (bool cubic : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << "cubic " << cubic << " " << c.sw << "x" << c.sh << " to "
                                        << c.tw << "x" << c.th);
      const auto src = testing::random_bytes(std::size_t{c.sw} * c.sh * 4, c.sw + c.sh);
      const auto want = reference_resample(src, c.sw, c.sh, c.tw, c.th, cubic);
      EXPECT_EQ(
          resample(src, c.sw, c.sh, c.tw, c.th, cubic ? E::OpaqueRgbCatmullRom : E::RgbaTriangle),
          want);
      // Through the whole path, the region read in place from a larger frame.
      std::vector<std::uint8_t> frame(std::size_t{c.sw + 3} * (c.sh + 2) * 4, 7);
      for (std::uint32_t y = 0; y < c.sh; ++y)
        std::copy_n(src.begin() + std::ptrdiff_t{y} * c.sw * 4, std::size_t{c.sw} * 4,
                    frame.begin() + (std::ptrdiff_t{y + 1} * (c.sw + 3) + 2) * 4);
      auto png = native_image_png_with_encoding(frame, {c.sw + 3, c.sh + 2}, {0, 0},
                                                {2, 1, c.sw, c.sh}, {c.tw, c.th}, E::RgbaTriangle);
      ASSERT_TRUE(png);
      if (!cubic) {
        EXPECT_EQ(testing::decode_png(*png)->pixels, want);
      }
    }
  }
}

TEST(Resample, CatmullRomOvershootIsClampedSoOpaqueStaysOpaque) {
  // Hard black/white edges overshoot below 0 and above 255 before clamping.
  std::vector<std::uint8_t> px;
  for (int i = 0; i < 24; ++i) {
    std::uint8_t v = (i / 3) % 2 ? 255 : 0;
    px.insert(px.end(), {v, v, v, 255});
  }
  auto out = resample(px, 24, 1, 10, 1, E::OpaqueRgbCatmullRom);
  for (std::size_t i = 3; i < out.size(); i += 4) EXPECT_EQ(out[i], 255);
  // The horizontal sums before clamping (one row: the vertical pass keeps the values).
  std::vector<float> unclamped;
  for (const Axis& a : reference_axis(24, 10, true)) {
    for (std::size_t ch = 0; ch < 4; ++ch) {
      float v = 0.0f;
      for (std::size_t k = 0; k < a.weights.size(); ++k)
        v +=
            static_cast<float>(px[(static_cast<std::size_t>(a.first) + k) * 4 + ch]) * a.weights[k];
      unclamped.push_back(v);
    }
  }
  bool below = false, above = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (unclamped[i] < -0.5) {
      below = true;
      EXPECT_EQ(out[i], 0) << i;
    }
    if (unclamped[i] > 255.5) {
      above = true;
      EXPECT_EQ(out[i], 255) << i;
    }
  }
  EXPECT_TRUE(below && above);
  auto png = native_image_png_with_encoding(px, {24, 1}, {0, 0}, {0, 0, 24, 1}, {10, 1},
                                            E::OpaqueRgbCatmullRom);
  ASSERT_TRUE(png);
  auto decoded = testing::decode_png(*png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->channels, 3);
  EXPECT_EQ(decoded->pixels, png::rgba_to_rgb(out));
}

}  // namespace
}  // namespace kesu::device_link::native_image
