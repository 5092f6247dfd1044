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
  auto tri = native_image_png_with_encoding(px, {37, 23}, {-5, 7}, {-5, 7, 37, 23}, {37, 23}, E::RgbaTriangle);
  ASSERT_TRUE(tri) << tri.error();
  auto decoded = testing::decode_png(*tri);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->channels, 4);  // always RGBA for the triangle encoding
  EXPECT_EQ(decoded->pixels, px);

  auto cubic = native_image_png_with_encoding(px, {37, 23}, {-5, 7}, {-5, 7, 37, 23}, {37, 23}, E::OpaqueRgbCatmullRom);
  ASSERT_TRUE(cubic);
  decoded = testing::decode_png(*cubic);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->channels, 3);
  EXPECT_EQ(decoded->pixels, png::rgba_to_rgb(px));

  auto translucent = px;
  translucent[4 * 50 + 3] = 254;
  cubic = native_image_png_with_encoding(translucent, {37, 23}, {0, 0}, {0, 0, 37, 23}, {37, 23}, E::OpaqueRgbCatmullRom);
  ASSERT_TRUE(cubic);
  EXPECT_EQ(testing::decode_png(*cubic)->channels, 4);
}

TEST(NativeImage, RegionIsCutFromTheFrameInGlobalPixels) {
  const auto px = opaque(10, 8);
  auto png = native_image_png_with_encoding(px, {10, 8}, {100, -50}, {103, -48, 4, 3}, {4, 3}, E::RgbaTriangle);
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
      {std::span(px).first(px.size() - 1), {10, 8}, {}, {0, 0, 1, 1}, {1, 1},
       "frame RGBA length does not match its dimensions"},
      {none, {0, 8}, {}, {0, 0, 1, 1}, {1, 1}, "frame RGBA length does not match its dimensions"},
      {px, {10, 8}, {1, 0}, {INT64_MIN, 0, 1, 1}, {1, 1}, "image x overflow"},
      {px, {10, 8}, {0, -1}, {0, INT64_MAX, 1, 1}, {1, 1}, "image y overflow"},
      {px, {10, 8}, {-1, 0}, {INT64_MAX - 1, 0, 1, 1}, {1, 1}, "image right overflow"},  // left = MAX
      {px, {10, 8}, {0, 0}, {0, 5, 1, INT64_MAX}, {1, 1}, "image bottom overflow"},
      {px, {10, 8}, {0, 0}, {1, 0, 10, 8}, {1, 1}, "image rectangle is outside the bound original frame"},
      {px, {10, 8}, {5, 0}, {4, 0, 2, 2}, {1, 1}, "image rectangle is outside the bound original frame"},
      {px, {10, 8}, {0, 0}, {0, -1, 2, 2}, {1, 1}, "image rectangle is outside the bound original frame"},
      {px, {10, 8}, {0, 0}, {0, 7, 2, 2}, {1, 1}, "image rectangle is outside the bound original frame"},
      {px, {10, 8}, {0, 0}, {0, 0, 0, 2}, {1, 1}, "image rectangle is outside the bound original frame"},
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
  const std::vector<std::uint8_t> row = {0, 0, 0, 255, 70, 7, 70, 255, 140, 14, 140, 255, 210, 21, 210, 255};
  const std::vector<std::uint8_t> want = {50, 5, 50, 255, 160, 16, 160, 255};
  EXPECT_EQ(resample(row, 4, 1, 2, 1, E::RgbaTriangle), want);
  EXPECT_EQ(resample(row, 1, 4, 1, 2, E::RgbaTriangle), want);  // the same along the other axis
}

// Straightforward double-precision version of the same resampler, to catch a wrong centre,
// reach or pass order; results must agree to within one step.
std::vector<double> reference_pass(const std::vector<double>& src, std::size_t n, std::size_t m,
                                   std::size_t stride_in_samples, std::size_t lines, bool cubic,
                                   bool vertical) {
  auto k = [cubic](double x) {
    double a = std::fabs(x);
    if (!cubic) return a < 1 ? 1 - a : 0.0;
    if (a < 1) return (9 * a * a * a - 15 * a * a + 6) / 6;
    if (a < 2) return (-3 * a * a * a + 15 * a * a - 24 * a + 12) / 6;
    return 0.0;
  };
  const double support = cubic ? 2 : 1, ratio = double(n) / m, scale = std::max(ratio, 1.0);
  std::vector<double> out(m * lines * 4);
  for (std::size_t i = 0; i < m; ++i) {
    double centre = (i + 0.5) * ratio;
    long first = std::clamp<long>(long(std::floor(centre - support * scale)), 0, long(n) - 1);
    long end = std::max<long>(std::min<long>(long(std::ceil(centre + support * scale)), long(n)), first + 1);
    std::vector<double> w;
    double sum = 0;
    for (long j = first; j < end; ++j) sum += w.emplace_back(k((j - (centre - 0.5)) / scale));
    for (std::size_t line = 0; line < lines; ++line) {
      for (int ch = 0; ch < 4; ++ch) {
        double acc = 0;
        for (long j = first; j < end; ++j) {
          std::size_t at = vertical ? (j * stride_in_samples + line) * 4 + ch : (line * n + j) * 4 + ch;
          acc += src[at] * w[j - first] / sum;
        }
        out[vertical ? (i * lines + line) * 4 + ch : (line * m + i) * 4 + ch] = acc;
      }
    }
  }
  return out;
}

TEST(Resample, AgreesWithADoublePrecisionReference) {
  for (bool cubic : {false, true}) {
    for (auto [sw, sh, tw, th] : {std::array<std::uint32_t, 4>{13, 9, 5, 4}, {40, 7, 39, 3}, {6, 30, 6, 11}}) {
      auto src = testing::random_bytes(std::size_t{sw} * sh * 4, sw + sh);
      auto got = resample(src, sw, sh, tw, th, cubic ? E::OpaqueRgbCatmullRom : E::RgbaTriangle);
      std::vector<double> s(src.begin(), src.end());
      auto mid = reference_pass(s, sh, th, sw, sw, cubic, true);
      auto out = reference_pass(mid, sw, tw, tw, th, cubic, false);
      ASSERT_EQ(got.size(), out.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        double want = std::round(std::clamp(out[i], 0.0, 255.0));
        ASSERT_NEAR(got[i], want, 1.0) << "cubic " << cubic << " at " << i;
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
  const auto unclamped = reference_pass(std::vector<double>(px.begin(), px.end()), 24, 10, 1, 1, true, false);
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
  auto png = native_image_png_with_encoding(px, {24, 1}, {0, 0}, {0, 0, 24, 1}, {10, 1}, E::OpaqueRgbCatmullRom);
  ASSERT_TRUE(png);
  auto decoded = testing::decode_png(*png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->channels, 3);
  EXPECT_EQ(decoded->pixels, png::rgba_to_rgb(out));
}

}  // namespace
}  // namespace kesu::device_link::native_image
