// The JPEG frame job: sizes, the area averaging against the rule written out, refusals, and the
// fallback quality.
#include "device-agent/remote/frame_job.h"

#include <gtest/gtest.h>

#include <random>

#include "base/base64.h"
#include "device-agent/remote/state_files.h"
#include "device-link/frames/jpeg.h"

namespace kesu::device_agent::remote {
namespace {

std::vector<std::uint8_t> noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::vector<std::uint8_t> v(std::size_t{w} * h * 4);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// The SOF0 frame size of a baseline JPEG.
std::pair<std::uint32_t, std::uint32_t> jpeg_size(const std::vector<std::uint8_t>& jpg) {
  for (std::size_t i = 2; i + 9 < jpg.size(); ++i) {
    if (jpg[i] == 0xFF && jpg[i + 1] == 0xC0)
      return {static_cast<std::uint32_t>(jpg[i + 7] << 8 | jpg[i + 8]),
              static_cast<std::uint32_t>(jpg[i + 5] << 8 | jpg[i + 6])};
  }
  return {0, 0};
}

TEST(RemoteFrameSize, WiderFramesAreScaledTo1280) {
  struct Case {
    std::uint32_t w, h, out_w, out_h;
  };
  const Case cases[] = {
      {2560, 1440, 1280, 720}, {3840, 2160, 1280, 720},
      {1281, 1, 1280, 1},      {1280, 800, 1280, 800},
      {1281, 1000, 1280, 999}, {100000, 10, 1280, 1},
      {640, 480, 640, 480},    {4294967295u, 4294967295u, 1280, 1280},
  };
  for (const auto& c : cases)
    EXPECT_EQ(remote_frame_size(c.w, c.h), std::make_pair(c.out_w, c.out_h)) << c.w << "x" << c.h;
}

TEST(DownscaleRgbaArea, MatchesTheRuleWrittenOut) {
  struct Case {
    std::uint32_t w, h, out_w, out_h;
  };
  // Even and uneven blocks, one row, blocks taller than 16-bit sums hold (300 rows), and widths
  // that leave a tail after the 16-byte steps.
  const Case cases[] = {
      {2560, 24, 1280, 12}, {3840, 9, 1280, 3}, {1281, 7, 1280, 6}, {1999, 5, 1280, 3},
      {1281, 1, 1280, 1},   {37, 600, 5, 2},    {9, 300, 4, 1},     {13, 11, 3, 2},
  };
  std::uint32_t seed = 1;
  for (const auto& c : cases) {
    const auto rgba = noise(c.w, c.h, seed++);
    const auto fast = downscale_rgba_area(rgba, c.w, c.h, c.out_w, c.out_h);
    EXPECT_EQ(fast, detail::downscale_rgba_area_reference(rgba, c.w, c.h, c.out_w, c.out_h))
        << c.w << "x" << c.h << " to " << c.out_w << "x" << c.out_h;
  }
}

TEST(DownscaleRgbaArea, HugeBlocksDivideExactly) {
  // One block of 4200 × 4100 pixels: its sums pass 32 bits.
  const std::uint32_t w = 4200, h = 4100;
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4, 0);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = 255;
    rgba[i + 1] = 254;
    rgba[i + 2] = 1;
  }
  rgba[0] = 0;  // one pixel less of red: the mean is just below 255
  const auto out = downscale_rgba_area(rgba, w, h, 1, 1);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{254, 254, 1, 255}));
}

TEST(EncodeRemoteFrame, ScalesEncodesAndCarriesTheSample) {
  const auto rgba = noise(2560, 1440, 7);
  const RemoteFrameSample sample{ui::capture_types::shared_bytes(ui::capture_types::Bytes(rgba)),
                                 2560, 1440, 7, 1234};
  auto frame = encode_remote_frame(sample);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->revision, 7u);
  EXPECT_EQ(frame->captured_at_ms, 1234u);
  EXPECT_EQ(frame->width, 1280u);
  EXPECT_EQ(frame->height, 720u);
  const auto jpg = base::base64::decode_standard(frame->jpeg_b64);
  ASSERT_TRUE(jpg);
  EXPECT_EQ(jpeg_size(*jpg), std::make_pair(1280u, 720u));
  const auto scaled = detail::downscale_rgba_area_reference(rgba, 2560, 1440, 1280, 720);
  EXPECT_EQ(*jpg, *device_link::jpeg::encode_rgba_jpeg(scaled, 1280, 720, 72, true));

  // Not wider than 1280: the sample's own pixels, unscaled.
  const auto small = noise(1280, 800, 8);
  frame = encode_remote_frame(small, 1280, 800, 0, 5);
  ASSERT_TRUE(frame);
  EXPECT_EQ(base::base64::decode_standard(frame->jpeg_b64),
            *device_link::jpeg::encode_rgba_jpeg(small, 1280, 800, 72, true));
}

TEST(CurrentRemoteFrame, TakesTheSharedPixels) {
  namespace ct = ui::capture_types;
  capture::LatestCaptureState state;
  EXPECT_FALSE(current_remote_frame(state));
  state.unavailable.emplace().width = 2;
  auto& c = state.capture.emplace();
  c.pixels = std::string("no_display");
  EXPECT_FALSE(current_remote_frame(state));
  c.pixels = ct::SharedBytes();
  EXPECT_FALSE(current_remote_frame(state));

  // A capture with pixels is taken whatever the unavailable report beside it says.
  const auto pixels = ct::shared_bytes(ct::Bytes(noise(2, 1, 9)));
  c.pixels = pixels;
  c.width = 2;
  c.height = 1;
  c.revision = 11;
  c.captured_at_unix_ms = 1700000000123;
  auto sample = current_remote_frame(state);
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->pixels, pixels);  // the same buffer, not a copy
  EXPECT_EQ(sample->width, 2u);
  EXPECT_EQ(sample->height, 1u);
  EXPECT_EQ(sample->revision, 11u);
  EXPECT_EQ(sample->captured_at_ms, 1700000000123u);

  c.revision.reset();
  c.captured_at_unix_ms.reset();
  const auto before = unix_ms_now();
  sample = current_remote_frame(state);
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->revision, 0u);
  EXPECT_GE(sample->captured_at_ms, before);
  EXPECT_LE(sample->captured_at_ms, unix_ms_now());
}

TEST(EncodeRemoteFrame, Refusals) {
  const std::vector<std::uint8_t> four(4, 0);
  struct Case {
    std::span<const std::uint8_t> rgba;
    std::uint32_t w, h;
    const char* code;
  };
  const auto rgba = noise(3, 2, 1);
  const Case cases[] = {
      {std::span(rgba).first(23), 3, 2, "frame_rgba_invalid"},
      {rgba, 3, 3, "frame_rgba_invalid"},
      {{}, 0, 2, "frame_rgba_invalid"},
      {four, 1, 0, "frame_rgba_invalid"},
      {{}, 2147483648u, 2147483648u, "frame_dimensions_overflow"},  // 2^62 pixels
      {four, 4294967295u, 4294967295u, "frame_dimensions_overflow"},
      {four, 2147483648u, 2147483647u, "frame_rgba_invalid"},  // 2^62 - 2^31 pixels: checked on
      {std::span(rgba).first(0), 1, 65536, "frame_rgba_invalid"},
  };
  for (const auto& c : cases) {
    auto frame = encode_remote_frame(c.rgba, c.w, c.h, 1, 1);
    ASSERT_FALSE(frame) << c.w << "x" << c.h;
    EXPECT_EQ(frame.error(), c.code) << c.w << "x" << c.h;
  }
  EXPECT_EQ(encode_remote_frame(RemoteFrameSample{nullptr, 1, 1, 0, 0}).error(),
            "frame_rgba_invalid");
  // 65,536 rows: more than a baseline JPEG holds.
  const std::vector<std::uint8_t> tall(std::size_t{65536} * 4, 128);
  EXPECT_EQ(encode_remote_frame(tall, 1, 65536, 1, 1).error(), "jpeg_encode_failed");
}

TEST(EncodeRemoteFrame, FallsBackToQuality45ThenGivesUp) {
  // Noise compresses badly: at 1280 × 1600 quality 72 passes 1,500,000 Base64 characters and
  // quality 45 stays below; at 1280 × 2600 neither fits.
  const auto fits_at_45 = noise(1280, 1600, 3);
  const auto q72 = *device_link::jpeg::encode_rgba_jpeg(fits_at_45, 1280, 1600, 72, true);
  const auto q45 = *device_link::jpeg::encode_rgba_jpeg(fits_at_45, 1280, 1600, 45, true);
  ASSERT_GT(base::base64::standard_length(q72.size()), kMaxRemoteJpegB64);
  ASSERT_LE(base::base64::standard_length(q45.size()), kMaxRemoteJpegB64);
  auto frame = encode_remote_frame(fits_at_45, 1280, 1600, 2, 3);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->jpeg_b64, base::base64::encode_standard(q45));

  const auto too_large = noise(1280, 2600, 4);
  EXPECT_EQ(encode_remote_frame(too_large, 1280, 2600, 2, 3).error(), "jpeg_frame_too_large");
}

}  // namespace
}  // namespace kesu::device_agent::remote
