// Test helpers: decode a PNG with libpng (an independent decoder), list its chunks, and make
// images that look like a screen.
#pragma once

#include <png.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace kesu::device_link::testing {

struct DecodedPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;  // 3 (RGB) or 4 (RGBA)
  std::vector<std::uint8_t> pixels;
};

// Decodes into the file's own colour type; empty when libpng refuses the file or it is not an
// 8-bit RGB or RGBA image.
inline std::optional<DecodedPng> decode_png(std::span<const std::uint8_t> bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  DecodedPng out;
  out.width = image.width;
  out.height = image.height;
  if (image.format == PNG_FORMAT_RGB) {
    out.channels = 3;
  } else if (image.format == PNG_FORMAT_RGBA) {
    out.channels = 4;
  } else {
    png_image_free(&image);
    return std::nullopt;
  }
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return std::nullopt;
  return out;
}

// The chunk types in file order (without checking CRCs: libpng and pngcheck do that).
inline std::vector<std::string> chunk_types(std::span<const std::uint8_t> png) {
  std::vector<std::string> types;
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    std::uint32_t len = (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) |
                        (std::uint32_t{png[at + 2]} << 8) | png[at + 3];
    types.emplace_back(reinterpret_cast<const char*>(png.data() + at + 4), 4);
    at += 12 + std::size_t{len};
  }
  return types;
}

// RGBA pixels with flat panels, text-like strokes, a gradient and a noisy photo area: the mix
// the filters and deflate see on a desktop.
inline std::vector<std::uint8_t> screen_like_rgba(std::uint32_t w, std::uint32_t h,
                                                  std::uint32_t seed = 1) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  std::mt19937 rng(seed);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
      std::uint8_t r = 0xf3, g = 0xf4, b = 0xf6;              // window background
      if (y < h / 16) { r = 0x2b; g = 0x2d; b = 0x31; }         // title bar
      else if (x < w / 5) { r = 0xe8; g = 0xea; b = 0xed; }     // sidebar
      if (x > w / 2 && y > h / 2 && x < w * 7 / 8 && y < h * 7 / 8) {  // photo
        r = static_cast<std::uint8_t>((x * 3 + y) / 4 + rng() % 24);
        g = static_cast<std::uint8_t>((x + y * 2) / 5 + rng() % 24);
        b = static_cast<std::uint8_t>((x ^ y) / 3 + rng() % 24);
      } else if ((y / 14) % 2 == 0 && x > w / 5 + 20 && ((x * 7 + (y % 14) * 13) % 11 < 3)) {
        r = g = b = 0x20;                                       // text strokes
      } else if (y >= h * 15 / 16) {                            // gradient footer
        r = static_cast<std::uint8_t>(x * 255 / (w ? w : 1));
        g = 0x80;
        b = static_cast<std::uint8_t>(255 - r);
      }
      p[0] = r;
      p[1] = g;
      p[2] = b;
      p[3] = 255;
    }
  }
  return px;
}

inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

}  // namespace kesu::device_link::testing
