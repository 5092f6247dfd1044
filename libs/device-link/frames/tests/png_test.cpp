#include "device-link/frames/png.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <set>

#include "device-link/frames/tests/png_decode.h"

namespace kesu::device_link::png {
namespace {

using testing::chunk_types;
using testing::decode_png;

// The IDAT data inflated by zlib, which checks the stream's Adler-32; empty when zlib refuses it
// or it does not hold exactly `size` bytes.
std::optional<std::vector<std::uint8_t>> inflate_idat(std::span<const std::uint8_t> png,
                                                      std::size_t size) {
  std::vector<std::uint8_t> idat;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    std::uint32_t len = (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) |
                        (std::uint32_t{png[at + 2]} << 8) | png[at + 3];
    if (std::memcmp(png.data() + at + 4, "IDAT", 4) == 0)
      idat.insert(idat.end(), png.begin() + at + 8, png.begin() + at + 8 + len);
    at += 12 + std::size_t{len};
  }
  std::vector<std::uint8_t> raw(size);
  uLongf raw_len = raw.size();
  if (uncompress(raw.data(), &raw_len, idat.data(), idat.size()) != Z_OK || raw_len != size)
    return std::nullopt;
  return raw;
}

// The filter byte of every row.
std::vector<int> row_filters(std::span<const std::uint8_t> png, std::size_t row_bytes,
                             std::uint32_t height) {
  auto raw = inflate_idat(png, (row_bytes + 1) * height);
  EXPECT_TRUE(raw);
  std::vector<int> filters;
  for (std::uint32_t y = 0; raw && y < height; ++y) filters.push_back((*raw)[y * (row_bytes + 1)]);
  return filters;
}

std::vector<std::uint8_t> to_channels(const std::vector<std::uint8_t>& rgba, ColorType color) {
  return color == ColorType::Rgb ? rgba_to_rgb(rgba) : rgba;
}

// Images on which different filters win: noise, horizontal and vertical ramps, a diagonal ramp,
// a screen mock-up, and a flat image.
std::vector<std::uint8_t> pattern(int kind, std::uint32_t w, std::uint32_t h) {
  if (kind == 0) return testing::random_bytes(std::size_t{w} * h * 4, w * 31 + h);
  if (kind == 4) return testing::screen_like_rgba(w, h);
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
      std::uint32_t v = kind == 1   ? x * 7
                        : kind == 2 ? y * 5 + (x % 3) * 40
                        : kind == 3 ? x * 3 + y * 5
                                    : 90;
      p[0] = static_cast<std::uint8_t>(v);
      p[1] = static_cast<std::uint8_t>(v * 3 + y);
      p[2] = static_cast<std::uint8_t>(v ^ (x * y));
      p[3] = static_cast<std::uint8_t>(kind == 3 ? 200 + (x % 50) : 255);
    }
  }
  return px;
}

TEST(Png, EveryImageDecodesToItsPixelsWithLibpng) {
  std::set<int> filters_seen;
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1},  {1, 7},  {7, 1},   {3, 3},
                                                           {5, 17}, {16, 4}, {33, 21}, {257, 9}};
  for (auto [w, h] : sizes) {
    for (int kind = 0; kind < 6; ++kind) {
      const auto rgba = pattern(kind, w, h);
      for (ColorType color : {ColorType::Rgb, ColorType::Rgba}) {
        for (Compression compression : {Compression::Level6, Compression::Fastest}) {
          SCOPED_TRACE(::testing::Message() << w << "x" << h << " kind " << kind << " colour "
                                            << int(color) << " fast " << int(compression));
          const auto pixels = to_channels(rgba, color);
          auto png = encode(pixels, w, h, color, compression);
          ASSERT_TRUE(png) << png.error();
          EXPECT_EQ(chunk_types(*png), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
          auto decoded = decode_png(*png);
          ASSERT_TRUE(decoded);
          EXPECT_EQ(decoded->width, w);
          EXPECT_EQ(decoded->height, h);
          EXPECT_EQ(decoded->channels, color == ColorType::Rgb ? 3 : 4);
          EXPECT_EQ(decoded->pixels, pixels);
          for (int f : row_filters(*png, pixels.size() / h, h)) filters_seen.insert(f);
          if (color == ColorType::Rgb) {
            // The RGBA pixels written as RGB row by row are the same image, byte for byte.
            auto dropped = encode_rgba_as_rgb(rgba, w, h, compression);
            ASSERT_TRUE(dropped) << dropped.error();
            EXPECT_EQ(*dropped, *png);
          }
        }
      }
    }
  }
  // All five filters took part, so each was checked against the decoder.
  EXPECT_EQ(filters_seen, (std::set<int>{0, 1, 2, 3, 4}));
}

// Level 6 images past 512 KiB of filtered rows go in bands whose rows depend on the size alone
// (262144 / (row bytes + 1) rows each, at least one): the bytes never depend on the thread count
// or the run.
TEST(Png, BandedImagesAreTheSameOnAnyNumberOfThreads) {
  struct Case {
    const char* what;
    std::uint32_t w, h;
    ColorType color;
    bool banded;
  };
  const Case cases[] = {
      {"one row", 1000, 1, ColorType::Rgba, false},
      {"a 256 x 256 tile", 256, 256, ColorType::Rgba, false},
      {"the largest single stream (131 rows of 4001 bytes)", 1000, 131, ColorType::Rgba, false},
      {"one row more: bands of 65, 65 and 2 rows", 1000, 132, ColorType::Rgba, true},
      {"exactly four bands", 1000, 260, ColorType::Rgba, true},
      {"one row more than four bands", 1000, 261, ColorType::Rgba, true},
      {"odd width, 6 bands of 87 rows and one of 4", 997, 526, ColorType::Rgb, true},
      {"rows wider than a band, one band each", 140000, 3, ColorType::Rgba, true},
      {"one row wider than a band", 140000, 1, ColorType::Rgba, false},
      {"20 bands of 2 rows and one of 1", 30000, 41, ColorType::Rgb, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A screen with noise in its lower half: flat runs and repeated rows give matches that
    // reach across band edges, the noise gives bands that compress unevenly.
    auto rgba = testing::screen_like_rgba(c.w, c.h, c.w + c.h);
    const auto noise = testing::random_bytes(rgba.size() / 2, c.h);
    std::copy(noise.begin(), noise.end(), rgba.end() - static_cast<std::ptrdiff_t>(noise.size()));
    const auto pixels = to_channels(rgba, c.color);

    auto one =
        detail::encode_tuned(pixels, c.w, c.h, c.color, Compression::Level6, {.max_threads = 1});
    ASSERT_TRUE(one) << one.error();
    for (unsigned threads : {1u, 2u, 4u, 8u}) {
      auto again = detail::encode_tuned(pixels, c.w, c.h, c.color, Compression::Level6,
                                        {.max_threads = threads});
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, *one) << threads << " threads";
      if (c.color == ColorType::Rgb) {
        // Each band drops the alpha of its own rows and of the rows that fill its window.
        auto dropped =
            detail::encode_tuned(rgba, c.w, c.h, c.color, Compression::Level6,
                                 {.max_threads = threads}, detail::Layout::RgbaDroppingAlpha);
        ASSERT_TRUE(dropped);
        EXPECT_EQ(*dropped, *one) << threads << " threads, alpha dropped row by row";
      }
    }
    auto plain = encode(pixels, c.w, c.h, c.color, Compression::Level6);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, *one);

    EXPECT_EQ(chunk_types(*one), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    EXPECT_EQ((*one)[41], 0x78);  // the zlib header opens the IDAT data
    EXPECT_EQ((*one)[42], 0x9c);
    auto decoded = decode_png(*one);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->pixels, pixels);
    EXPECT_TRUE(inflate_idat(*one, pixels.size() + c.h));

    // An image that is not banded is the one stream it always was.
    auto whole = detail::encode_tuned(pixels, c.w, c.h, c.color, Compression::Level6,
                                      {.whole_stream = true});
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole != *one, c.banded);
  }
}

TEST(Png, Adler32AgreesWithZlib) {
  // Noise at every alignment and length around the 16-byte blocks and 16 KiB runs, and bytes of
  // 255, which drive every partial sum to its largest.
  const auto noise = testing::random_bytes(70000, 3);
  const std::vector<std::uint8_t> ones(3 << 20, 255);
  const std::size_t lengths[] = {0, 1, 15, 16, 17, 31, 5552, 5553, 16383, 16384, 16400, 65536 + 7};
  for (const auto* data : {&noise, &ones}) {
    for (std::size_t offset : {0u, 1u, 13u}) {
      for (std::size_t length : lengths) {
        for (std::uint32_t start : {1u, 0xfff0fff0u, 0x12345678u % 65521u}) {
          const auto bytes = std::span(*data).subspan(offset, length);
          EXPECT_EQ(detail::adler32(start, bytes), adler32_z(start, bytes.data(), bytes.size()))
              << "length " << length << " offset " << offset << " start " << start;
        }
      }
    }
  }
  EXPECT_EQ(detail::adler32(1, ones), adler32_z(1, ones.data(), ones.size()));
}

TEST(Png, HeaderSaysEightBitNoInterlaceAndTheColourType) {
  const auto rgba = pattern(4, 300, 2);
  auto png = encode(rgba, 300, 2, ColorType::Rgba, Compression::Level6);
  ASSERT_TRUE(png);
  const std::uint8_t expected[] = {137, 80, 78, 71, 13,  10,  26,  10,   // signature
                                   0,   0,  0,  13, 'I', 'H', 'D', 'R',  // IHDR, 13 bytes
                                   0,   0,  1,  44, 0,   0,   0,   2,    // 300 x 2
                                   8,   6,  0,  0,  0};  // 8 bits, RGBA, no interlace
  ASSERT_GE(png->size(), sizeof expected);
  EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), png->begin()));
  auto rgb = encode(rgba_to_rgb(rgba), 300, 2, ColorType::Rgb, Compression::Level6);
  ASSERT_TRUE(rgb);
  EXPECT_EQ((*rgb)[25], 2);
}

TEST(Png, StreamLongerThanTheChunkLimitContinuesInFurtherIdatChunks) {
  const auto rgba = testing::random_bytes(40 * 30 * 4, 7);
  auto png = detail::encode_tuned(rgba, 40, 30, ColorType::Rgba, Compression::Level6,
                                  {.max_idat_length = 1000});
  ASSERT_TRUE(png);
  auto types = chunk_types(*png);
  ASSERT_GT(types.size(), 4u);
  EXPECT_EQ(types.front(), "IHDR");
  EXPECT_EQ(types.back(), "IEND");
  for (std::size_t i = 1; i + 1 < types.size(); ++i) EXPECT_EQ(types[i], "IDAT");
  auto decoded = decode_png(*png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->pixels, rgba);
  // Below the limit the same stream stays in one chunk.
  auto single = encode(rgba, 40, 30, ColorType::Rgba, Compression::Level6);
  ASSERT_TRUE(single);
  EXPECT_EQ(chunk_types(*single).size(), 3u);

  // A banded stream is split the same way.
  const auto big = testing::screen_like_rgba(1000, 300);
  auto banded = detail::encode_tuned(big, 1000, 300, ColorType::Rgba, Compression::Level6,
                                     {.max_idat_length = 5000});
  ASSERT_TRUE(banded);
  types = chunk_types(*banded);
  EXPECT_GT(types.size(), 4u);
  auto decoded_big = decode_png(*banded);
  ASSERT_TRUE(decoded_big);
  EXPECT_EQ(decoded_big->pixels, big);
}

TEST(Png, RefusesSizesThatDoNotMatchThePixels) {
  const std::vector<std::uint8_t> px(4 * 4 * 4);
  EXPECT_FALSE(encode(px, 0, 4, ColorType::Rgba, Compression::Level6));
  EXPECT_FALSE(encode(px, 4, 0, ColorType::Rgba, Compression::Level6));
  EXPECT_FALSE(encode(px, 4, 3, ColorType::Rgba, Compression::Level6));
  EXPECT_FALSE(encode(px, 4, 4, ColorType::Rgb, Compression::Level6));
  EXPECT_FALSE(encode(px, 0x80000000u, 1, ColorType::Rgba, Compression::Level6));
  EXPECT_FALSE(encode_rgba_as_rgb(std::span(px).first(48), 4, 4, Compression::Level6));
  EXPECT_TRUE(encode_rgba_as_rgb(px, 4, 4, Compression::Level6));
  auto e = encode(std::span(px).first(63), 4, 4, ColorType::Rgba, Compression::Fastest);
  ASSERT_FALSE(e);
  EXPECT_FALSE(e.error().empty());
}

TEST(Png, OpacityScanSeesEveryAlphaByte) {
  for (std::size_t n : {1u, 3u, 4u, 5u, 8u, 33u}) {
    std::vector<std::uint8_t> px(n * 4, 255);
    EXPECT_TRUE(all_opaque(px));
    for (std::size_t i = 0; i < n; ++i) {
      auto one = px;
      one[i * 4 + 3] = 254;
      EXPECT_FALSE(all_opaque(one)) << n << " pixels, transparent at " << i;
      one = px;
      one[i * 4] = 0;  // colour bytes do not matter
      EXPECT_TRUE(all_opaque(one));
    }
  }
  EXPECT_EQ(rgba_to_rgb(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}),
            (std::vector<std::uint8_t>{1, 2, 3, 5, 6, 7}));
}

}  // namespace
}  // namespace kesu::device_link::png
