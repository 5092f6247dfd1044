// A screen-like RGBA test frame for the image benchmarks: a title bar, a flat side panel, a
// photo-like region with grain and a document of text lines, the same bytes in every run.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace kesu::bench {

inline std::vector<std::uint8_t> make_screen_frame(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> v(std::size_t{w} * h * 4, 255);
  std::uint32_t seed = 2463534242u;
  auto put = [&](std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* p = &v[(std::size_t{y} * w + x) * 4];
    p[0] = r, p[1] = g, p[2] = b;
  };
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
      if (y < h / 20) {  // title bar
        put(x, y, 45, 45, 52);
      } else if (x < w / 5) {  // side panel, flat
        put(x, y, 236, 238, 242);
      } else if (x > w * 3 / 5 && y > h / 3 && y < h * 5 / 6) {  // photo-like region
        const double fx = x * 0.013, fy = y * 0.021;
        const int grain = static_cast<int>(seed % 13) - 6;
        auto c = [&](double v) {
          return static_cast<std::uint8_t>(std::clamp(static_cast<int>(v) + grain, 0, 255));
        };
        put(x, y, c(128 + 90 * std::sin(fx + std::cos(fy))), c(110 + 80 * std::cos(fx * 1.7 - fy)),
            c(100 + 70 * std::sin(fy * 2.3 + fx * 0.5)));
      } else {  // document with lines of text: 1-2 px strokes in 8x14 cells
        const std::uint32_t line = y % 22, col = x % 9,
                            glyph = (x / 9) * 2654435761u ^ (y / 22) * 40503u;
        const bool in_text = line >= 4 && line < 18 && (glyph >> 7) % 7 != 0;
        const bool stroke = in_text && (((glyph >> (col + (line & 3))) & 1) != 0 ||
                                        col == (glyph >> 3) % 8 || line == 4 + (glyph >> 11) % 12);
        if (stroke) {
          put(x, y, 30, 30, 34);
        } else {
          put(x, y, 255, 255, 255);
        }
      }
    }
  }
  return v;
}

// The frame of that size, made once per run.
inline const std::vector<std::uint8_t>& screen_frame(std::uint32_t w, std::uint32_t h) {
  static std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint8_t>> cache;
  auto& f = cache[{w, h}];
  if (f.empty()) f = make_screen_frame(w, h);
  return f;
}

}  // namespace kesu::bench
