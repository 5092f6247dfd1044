// Our JPEG encoder, on one thread and with its stripes on all cores, against libjpeg-turbo's
// TurboJPEG API (accurate integer DCT, standard Huffman tables) at the same quality and 4:2:0,
// on screen-like frames: text, flat panels and a photo-like region.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <vector>

#include "device-link/frames/jpeg.h"

namespace {

namespace jpeg = kesu::device_link::jpeg;

std::vector<std::uint8_t> make_frame(std::uint32_t w, std::uint32_t h) {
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

const std::vector<std::uint8_t>& frame(std::uint32_t w, std::uint32_t h) {
  static std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint8_t>> cache;
  auto& f = cache[{w, h}];
  if (f.empty()) f = make_frame(w, h);
  return f;
}

// Wall-clock milliseconds per frame (the striped encoder works on other threads) and file size.
void report(benchmark::State& state, std::chrono::steady_clock::time_point start,
            std::size_t bytes) {
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  state.counters["ms_per_frame"] = benchmark::Counter(ms, benchmark::Counter::kAvgIterations);
  state.counters["bytes"] = static_cast<double>(bytes);
}

void run_ours(benchmark::State& state, unsigned workers) {
  const auto w = static_cast<std::uint32_t>(state.range(0)),
             h = static_cast<std::uint32_t>(state.range(1));
  const auto q = static_cast<std::uint8_t>(state.range(2));
  const auto& rgba = frame(w, h);
  std::size_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto out = jpeg::detail::encode_rgba_jpeg_tuned(rgba, w, h, q, true,
                                                    {.max_workers = workers, .allow_simd = true});
    if (!out) throw std::runtime_error(out.error());
    bytes = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  report(state, start, bytes);
}

void BM_Ours_OneThread(benchmark::State& state) {
  run_ours(state, 1);
}
void BM_Ours_Striped(benchmark::State& state) {
  run_ours(state, 16);
}

void BM_TurboJpeg(benchmark::State& state) {
  const auto w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const auto q = static_cast<int>(state.range(2));
  const auto& rgba = frame(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  tjhandle handle = tjInitCompress();
  unsigned long capacity = tjBufSize(w, h, TJSAMP_420);
  unsigned char* buf = tjAlloc(static_cast<int>(capacity));
  unsigned long size = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    size = capacity;
    if (tjCompress2(handle, rgba.data(), w, 0, h, TJPF_RGBA, &buf, &size, TJSAMP_420, q,
                    TJFLAG_ACCURATEDCT | TJFLAG_NOREALLOC) != 0) {
      state.SkipWithError(tjGetErrorStr2(handle));
      break;
    }
    benchmark::DoNotOptimize(buf);
  }
  tjFree(buf);
  tjDestroy(handle);
  report(state, start, size);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"w", "h", "q"});
  for (auto [w, h] : {std::pair{1280, 720}, {1920, 1080}, {3840, 2160}}) {
    for (int q : {72, 45}) b->Args({w, h, q});
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_TurboJpeg)->Apply(sizes);
BENCHMARK(BM_Ours_OneThread)->Apply(sizes);
BENCHMARK(BM_Ours_Striped)->Apply(sizes);

}  // namespace
