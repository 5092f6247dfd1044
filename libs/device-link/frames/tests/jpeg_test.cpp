#include "device-link/frames/jpeg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <numbers>

#include "device-link/frames/tests/jpeg_reader.h"

namespace kesu::device_link::jpeg {
namespace {

using testing::decode_levels;
using testing::parse_file;

std::vector<std::uint8_t> noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::vector<std::uint8_t> v(std::size_t{w} * h * 4);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<std::uint8_t>(x >> 7);
  }
  return v;
}

// Flat panels, hard-edged "text" strokes and a smooth gradient: what screen frames look like.
std::vector<std::uint8_t> screen(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> v(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &v[(std::size_t{y} * w + x) * 4];
      if (x < w / 3) {
        const bool ink = (x * 7 + y * 3) % 11 < 2 && y % 12 < 9;
        p[0] = p[1] = p[2] = ink ? 20 : 240;
      } else if (y < h / 2) {
        p[0] = 40, p[1] = 90, p[2] = 200;
      } else {
        p[0] = static_cast<std::uint8_t>(x * 255 / w),
        p[1] = static_cast<std::uint8_t>(y * 255 / h);
        p[2] = static_cast<std::uint8_t>((x ^ y) & 0xFF);
      }
      p[3] = 255;
    }
  }
  return v;
}

std::vector<std::uint8_t> encode_ok(const std::vector<std::uint8_t>& rgba, std::uint32_t w,
                                    std::uint32_t h, std::uint8_t q, bool sub) {
  auto r = encode_rgba_jpeg(rgba, w, h, q, sub);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? *r : std::vector<std::uint8_t>{};
}

TEST(Jpeg, RefusesBadDimensionsBeforeBadLengths) {
  struct Case {
    std::uint32_t w, h;
    std::size_t len;
    std::string_view error;
  };
  const Case cases[] = {
      {0, 10, 0, kDimensionsOutOfRange},
      {10, 0, 0, kDimensionsOutOfRange},
      {65536, 1, 65536 * 4, kDimensionsOutOfRange},
      {1, 65536, 65536 * 4, kDimensionsOutOfRange},
      {65536, 1, 7, kDimensionsOutOfRange},
      {4, 3, 4 * 3 * 4 - 1, kLengthMismatch},
      {4, 3, 4 * 3 * 4 + 1, kLengthMismatch},
      {1, 1, 0, kLengthMismatch},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> rgba(c.len, 7);
    for (bool sub : {false, true}) {
      auto r = encode_rgba_jpeg(rgba, c.w, c.h, 75, sub);
      ASSERT_FALSE(r) << c.w << "x" << c.h;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_EQ(kDimensionsOutOfRange, "JPEG dimensions out of baseline range 1..=65535");
  EXPECT_EQ(kLengthMismatch, "JPEG RGBA length does not match dimensions");
}

TEST(Jpeg, OnePixelFileHasTheBaselineLayout) {
  const std::vector<std::uint8_t> px = {200, 30, 60, 0};
  for (bool sub : {true, false}) {
    const auto f = encode_ok(px, 1, 1, 75, sub);
    const auto parsed = parse_file(f);
    ASSERT_EQ(parsed.error, "");
    std::vector<std::uint8_t> markers;
    for (const auto& s : parsed.segments) markers.push_back(s.marker);
    EXPECT_EQ(markers,
              (std::vector<std::uint8_t>{0xE0, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA}));
    EXPECT_EQ(parsed.segments[0].body,
              (std::vector<std::uint8_t>{'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}));
    EXPECT_EQ(parsed.segments[1].body[0], 0x00);
    EXPECT_EQ(parsed.segments[2].body[0], 0x01);
    EXPECT_EQ(parsed.find(0xC0)->body,
              (std::vector<std::uint8_t>{8, 0, 1, 0, 1, 3, 1,
                                         static_cast<std::uint8_t>(sub ? 0x22 : 0x11), 0, 2, 0x11,
                                         1, 3, 0x11, 1}));
    std::vector<std::uint8_t> dht_ids;
    for (std::size_t i = 0; i < 4; ++i) dht_ids.push_back(parsed.find(0xC4, i)->body[0]);
    EXPECT_EQ(dht_ids, (std::vector<std::uint8_t>{0x00, 0x10, 0x01, 0x11}));
    EXPECT_EQ(parsed.find(0xC4, 1)->body.size(), 17u + 162u);
    EXPECT_EQ(parsed.find(0xC4, 3)->body.size(), 17u + 162u);
    EXPECT_EQ(parsed.find(0xDA)->body,
              (std::vector<std::uint8_t>{3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0}));
    EXPECT_TRUE(parsed.restart_markers.empty());

    // Every pixel of the MCU repeats the single pixel: all blocks are flat.
    const auto img = decode_levels(parsed);
    ASSERT_EQ(img.error, "");
    ASSERT_EQ(img.blocks.size(), sub ? 6u : 3u);
    for (const auto& b : img.blocks) {
      EXPECT_EQ(b.ac_symbols, std::vector<std::uint8_t>{0x00});
      if (b.component == 0) {
        EXPECT_EQ(b.levels[0], img.blocks[0].levels[0]);
      }
    }
  }
}

TEST(Jpeg, QualityScalesTheAnnexKTables) {
  const std::vector<std::uint8_t> px(4 * 4 * 4, 90);
  auto tables = [&](std::uint8_t q) {
    const auto parsed = parse_file(encode_ok(px, 4, 4, q, true));
    return std::pair{parsed.find(0xDB, 0)->body, parsed.find(0xDB, 1)->body};
  };
  const auto q0 = tables(0);
  EXPECT_EQ(q0, tables(1));
  for (std::size_t i = 1; i <= 64; ++i) {
    EXPECT_EQ(q0.first[i], 255);
    EXPECT_EQ(q0.second[i], 255);
  }
  const auto q100 = tables(100);
  EXPECT_EQ(q100, tables(200));
  EXPECT_EQ(q100, tables(255));
  for (std::size_t i = 1; i <= 64; ++i) {
    EXPECT_EQ(q100.first[i], 1);
    EXPECT_EQ(q100.second[i], 1);
  }
  // Quality 50 keeps Annex K (zigzag order in the file); 75 halves it with rounding.
  const auto q50 = tables(50);
  EXPECT_EQ(std::vector<int>(q50.first.begin() + 1, q50.first.begin() + 9),
            (std::vector<int>{16, 11, 12, 14, 12, 10, 16, 14}));
  EXPECT_EQ(q50.first[64], 99);
  EXPECT_EQ(std::vector<int>(q50.second.begin() + 1, q50.second.begin() + 7),
            (std::vector<int>{17, 18, 18, 24, 21, 24}));
  EXPECT_EQ(q50.second[64], 99);
  const auto q75 = tables(75);
  EXPECT_EQ(std::vector<int>(q75.first.begin() + 1, q75.first.begin() + 4),
            (std::vector<int>{8, 6, 6}));
  const auto q10 = tables(10);  // S = 500: 16 * 5 = 80, 99 * 5 clamps to 255
  EXPECT_EQ(q10.first[1], 80);
  EXPECT_EQ(q10.first[64], 255);
}

TEST(Jpeg, StripesGetRestartMarkersCountingModuloEight) {
  struct Case {
    std::uint32_t w, h;
    bool sub;
    std::uint32_t interval;  // 0: single scan, no DRI
    std::vector<std::uint8_t> markers;
  };
  const std::vector<Case> cases = {
      {255, 257, true, 0, {}},  // 65,535 pixels: one scan although it spans two stripes
      {255, 257, false, 0, {}},
      {256, 256, true, 128, {0xD0}},
      {256, 256, false, 256, {0xD0, 0xD1, 0xD2}},
      {128,
       640,
       false,
       128,
       {0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD0}},  // ten stripes
      {300, 20, true, 0, {}},  // more than 65,535 pixels is not enough: a single stripe
      {65535, 57, false, 8192 * 7, {0xD0}},  // C = 8192 leaves room for k = 7 rows only
  };
  for (const auto& c : cases) {
    const auto rgba = c.w * c.h > 1'000'000
                          ? std::vector<std::uint8_t>(std::size_t{c.w} * c.h * 4, 128)
                          : screen(c.w, c.h);
    const auto f = encode_ok(rgba, c.w, c.h, 60, c.sub);
    const auto parsed = parse_file(f);
    ASSERT_EQ(parsed.error, "") << c.w << "x" << c.h;
    const auto* dri = parsed.find(0xDD);
    EXPECT_EQ(dri != nullptr, c.interval != 0) << c.w << "x" << c.h;
    if (dri) {
      EXPECT_EQ(testing::be16(dri->body.data()), c.interval);
      EXPECT_EQ(dri->body.size(), 2u);
    }
    EXPECT_EQ(parsed.restart_markers, c.markers) << c.w << "x" << c.h;
    const auto img = decode_levels(parsed);
    EXPECT_EQ(img.error, "") << c.w << "x" << c.h;
  }
}

TEST(Jpeg, EveryStripeStartsWithFreshPredictors) {
  // One flat colour: a decoder that resets its predictors at each marker must see the same DC
  // level in every block of a component.
  std::vector<std::uint8_t> rgba(std::size_t{256} * 512 * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4)
    rgba[i] = 10, rgba[i + 1] = 200, rgba[i + 2] = 90;
  for (bool sub : {true, false}) {
    const auto parsed = parse_file(encode_ok(rgba, 256, 512, 80, sub));
    ASSERT_FALSE(parsed.restart_markers.empty());
    const auto img = decode_levels(parsed);
    ASSERT_EQ(img.error, "");
    int dc[3] = {img.blocks[0].levels[0], img.blocks[img.blocks.size() - 2].levels[0],
                 img.blocks.back().levels[0]};
    for (const auto& b : img.blocks) EXPECT_EQ(b.levels[0], dc[b.component]);
  }
}

TEST(Jpeg, AlphaHasNoInfluence) {
  auto rgba = noise(333, 211, 1);
  auto opaque = rgba;
  for (std::size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
  for (bool sub : {true, false})
    EXPECT_EQ(encode_ok(rgba, 333, 211, 70, sub), encode_ok(opaque, 333, 211, 70, sub));
}

TEST(Jpeg, EndOfBlockAndZeroRunRules) {
  // A 0/255 checkerboard at quality 100 puts a non-zero level at zigzag position 63: no EOB.
  std::vector<std::uint8_t> checker(8 * 8 * 4, 255);
  for (std::size_t y = 0; y < 8; ++y) {
    for (std::size_t x = 0; x < 8; ++x) {
      if ((x + y) % 2)
        checker[(y * 8 + x) * 4] = checker[(y * 8 + x) * 4 + 1] = checker[(y * 8 + x) * 4 + 2] = 0;
    }
  }
  auto img = decode_levels(parse_file(encode_ok(checker, 8, 8, 100, false)));
  ASSERT_EQ(img.error, "");  // an EOB written after position 63 would derail the Cb block
  ASSERT_EQ(img.blocks.size(), 3u);
  EXPECT_NE(img.blocks[0].levels[63], 0);
  EXPECT_NE(img.blocks[0].ac_symbols.back(), 0x00);
  EXPECT_EQ(img.blocks[1].ac_symbols, std::vector<std::uint8_t>{0x00});  // grey: chroma is flat

  // A vertical cosine of frequency 6 has, after DC, only natural index 48 = zigzag position 21:
  // 20 zeros before it give one ZRL and a run of 4, then EOB.
  std::vector<std::uint8_t> wave(8 * 8 * 4, 255);
  for (std::size_t y = 0; y < 8; ++y) {
    const double v =
        128 + 100 * std::cos((2.0 * static_cast<double>(y) + 1) * 6 * std::numbers::pi / 16);
    for (std::size_t x = 0; x < 8; ++x) {
      for (std::size_t c = 0; c < 3; ++c)
        wave[(y * 8 + x) * 4 + c] = static_cast<std::uint8_t>(std::lround(v));
    }
  }
  img = decode_levels(parse_file(encode_ok(wave, 8, 8, 50, false)));
  ASSERT_EQ(img.error, "");
  ASSERT_EQ(img.blocks[0].ac_symbols.size(), 3u);
  EXPECT_EQ(img.blocks[0].ac_symbols[0], 0xF0);
  EXPECT_EQ(img.blocks[0].ac_symbols[1] >> 4, 4);
  EXPECT_EQ(img.blocks[0].ac_symbols[2], 0x00);
  EXPECT_NE(img.blocks[0].levels[21], 0);
}

TEST(Jpeg, BytesDoNotDependOnThreadsOrInstructionSet) {
  struct Case {
    std::uint32_t w, h;
    std::uint8_t q;
  };
  // 96 x 720 is striped: 6 stripes with 4:2:0, 12 with 4:4:4.
  const Case cases[] = {{1, 1, 75}, {17, 33, 100}, {96, 720, 45}, {250, 90, 72}};
  for (const auto& c : cases) {
    for (int content = 0; content < 2; ++content) {
      const auto rgba = content ? noise(c.w, c.h, c.w) : screen(c.w, c.h);
      for (bool sub : {true, false}) {
        auto reference = detail::encode_rgba_jpeg_tuned(rgba, c.w, c.h, c.q, sub,
                                                        {.max_workers = 1, .allow_simd = false});
        ASSERT_TRUE(reference);
        EXPECT_EQ(decode_levels(parse_file(*reference)).error, "");
        for (unsigned workers : {1u, 4u}) {
          for (bool simd : {false, true}) {
            auto other = detail::encode_rgba_jpeg_tuned(
                rgba, c.w, c.h, c.q, sub, {.max_workers = workers, .allow_simd = simd});
            ASSERT_TRUE(other);
            EXPECT_EQ(*other, *reference) << c.w << "x" << c.h << " sub " << sub << " workers "
                                          << workers << " simd " << simd;
          }
        }
      }
    }
  }
}

TEST(Jpeg, LevelsAreCappedAt1023IncludingDc) {
  // Blue 255 gives Cb = 128: a DC coefficient of 8 * 8 * 128 = 8192 at quality 100 is 1024
  // before the cap. One pixel of blue 254 (Cb 127) keeps the Cb block from being flat, so the
  // general transform runs as well as the flat-block one; Y and Cr stay flat.
  for (bool one_off : {false, true}) {
    std::vector<std::uint8_t> blue(8 * 8 * 4, 0);
    for (std::size_t i = 0; i < blue.size(); i += 4) blue[i + 2] = 255;
    if (one_off) blue[2] = 254;
    for (bool simd : {false, true}) {
      auto f = detail::encode_rgba_jpeg_tuned(blue, 8, 8, 100, false,
                                              {.max_workers = 1, .allow_simd = simd});
      ASSERT_TRUE(f);
      const auto img = decode_levels(parse_file(*f));
      ASSERT_EQ(img.error, "");
      ASSERT_EQ(img.blocks.size(), 3u);
      EXPECT_EQ(img.blocks[1].levels[0], 1023) << "one_off " << one_off << " simd " << simd;
    }
  }
}

TEST(Jpeg, AFullScaleFlatBlockBesideAnUnevenOneGivesTheScalarBytes) {
  // The AVX2 transform takes two blocks at once (Cb beside Cr here) in 16-bit lanes and runs the
  // whole transform when either is uneven. Blue 255 with 4:2:0 makes Cb 128 everywhere, whose
  // second-pass DC sum (8 * 8 * 128 * 4 = 32768) is one past the 16-bit range; one pixel of red
  // 8 leaves the Cb averages at 128 and makes Cr uneven.
  std::vector<std::uint8_t> blue(16 * 16 * 4, 0);
  for (std::size_t i = 0; i < blue.size(); i += 4) blue[i + 2] = 255;
  blue[0] = 8;
  for (std::uint8_t q : {100, 50}) {
    auto reference = detail::encode_rgba_jpeg_tuned(blue, 16, 16, q, true,
                                                    {.max_workers = 1, .allow_simd = false});
    auto simd = detail::encode_rgba_jpeg_tuned(blue, 16, 16, q, true,
                                               {.max_workers = 1, .allow_simd = true});
    ASSERT_TRUE(reference && simd);
    EXPECT_EQ(*simd, *reference) << "q " << int{q};
    const auto img = decode_levels(parse_file(*reference));
    ASSERT_EQ(img.error, "");
    ASSERT_EQ(img.blocks.size(), 6u);
    // The Cb block stays flat: its DC level alone, 8192 / (8 * 17) rounded at quality 50.
    const auto& cb = img.blocks[4].levels;
    EXPECT_EQ(cb[0], q == 100 ? 1023 : 60);
    EXPECT_TRUE(std::all_of(cb.begin() + 1, cb.end(), [](int v) { return v == 0; }));
  }
}

// Makes the encoder fail on one stripe, on whichever thread encodes it.
std::atomic<std::uint32_t> failing_stripe{0};
void fail_on_stripe(std::uint32_t stripe) {
  if (stripe == failing_stripe.load()) throw std::bad_alloc();
}

TEST(Jpeg, AFailingWorkerReachesTheCallerAfterAllThreadsAreJoined) {
  // 96 x 720 with 4:4:4 has 12 stripes: on four workers, stripe 11 is encoded by a worker
  // thread and stripe 0 by the calling thread while the workers run.
  const auto rgba = screen(96, 720);
  for (std::uint32_t stripe : {11u, 0u, 5u}) {
    failing_stripe = stripe;
    EXPECT_THROW((void)detail::encode_rgba_jpeg_tuned(
                     rgba, 96, 720, 72, false, {.max_workers = 4, .before_stripe = fail_on_stripe}),
                 std::bad_alloc)
        << "stripe " << stripe;
  }
  auto ok = detail::encode_rgba_jpeg_tuned(rgba, 96, 720, 72, false, {.max_workers = 4});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, encode_ok(rgba, 96, 720, 72, false));
}

TEST(Jpeg, NoiseAtFullQualityOutgrowsTheInitialBuffers) {
  // Noise at quality 100 takes several bytes per pixel, far above the initial reservation of a
  // sixth of a byte per pixel, in one scan (160 x 160) and in stripes (300 x 240).
  for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{160, 160}, {300, 240}}) {
    const auto rgba = noise(w, h, 7);
    for (bool sub : {true, false}) {
      const auto f = encode_ok(rgba, w, h, 100, sub);
      EXPECT_GT(f.size(), std::size_t{w} * h);
      const auto img = decode_levels(parse_file(f));
      EXPECT_EQ(img.error, "");
    }
  }
}

TEST(Jpeg, AKeptEncoderGivesTheBytesOfAFreshOneWhateverCameBefore) {
  // Its rows and buffers are not cleared between images: a larger image before a smaller one
  // leaves stale rows and output behind, a smaller one before a larger one makes them grow, a
  // striped image leaves per-run buffers, and a run that failed leaves half-written ones.
  struct Step {
    std::uint32_t w, h;
    std::uint8_t q;
    bool sub;
    unsigned workers;
    bool noisy;
    bool fail = false;
  };
  const Step steps[] = {
      {250, 90, 72, true, 1, true},   {17, 33, 100, false, 1, false},
      {96, 720, 45, true, 4, true},   {96, 720, 72, false, 4, false, true},
      {96, 720, 72, false, 4, false}, {1, 1, 75, true, 1, false},
      {96, 720, 45, false, 1, true},  {200, 400, 72, true, 4, false},
      {9, 700, 72, true, 4, true},
  };
  Encoder encoder;
  failing_stripe = 3;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& c = steps[i];
    const auto rgba = c.noisy ? noise(c.w, c.h, static_cast<std::uint32_t>(i)) : screen(c.w, c.h);
    detail::Tuning tuning{.max_workers = c.workers};
    if (c.fail) {
      tuning.before_stripe = fail_on_stripe;
      EXPECT_THROW((void)encoder.encode(rgba, c.w, c.h, c.q, c.sub, tuning), std::bad_alloc);
      continue;
    }
    auto kept = encoder.encode(rgba, c.w, c.h, c.q, c.sub, tuning);
    ASSERT_TRUE(kept) << "step " << i;
    EXPECT_EQ(std::vector<std::uint8_t>(kept->begin(), kept->end()),
              encode_ok(rgba, c.w, c.h, c.q, c.sub))
        << "step " << i;
  }
}

}  // namespace
}  // namespace kesu::device_link::jpeg
