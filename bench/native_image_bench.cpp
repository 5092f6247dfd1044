// Direct-mode images from a 3840x2160 frame: the banded resampler (read in place, one band of
// floats between the passes) against the whole-image resampler it replaced (the region copied
// out, every target row's floats held at once), both encoding the same PNG bytes, checked here.
// Each row reports the peak of memory allocated during one image (operator new; the deflate
// state's few hundred KiB of malloc are the same for both) against the 64 MiB that a whole frame
// may hold (max_rgba_bytes of the frame limits).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "device-link/frames/native_image.h"
#include "device-link/frames/png.h"
#include "device-link/frames/tests/png_decode.h"

namespace {

std::atomic<std::size_t> g_in_use{0};
std::atomic<std::size_t> g_peak{0};

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n + 16);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  const std::size_t now = g_in_use.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(p) + 16;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  char* block = static_cast<char*>(p) - 16;
  g_in_use.fetch_sub(*reinterpret_cast<std::size_t*>(block));
  std::free(block);
}

}  // namespace

void* operator new(std::size_t n) {
  return counted_alloc(n);
}
void* operator new[](std::size_t n) {
  return counted_alloc(n);
}
void operator delete(void* p) noexcept {
  counted_free(p);
}
void operator delete[](void* p) noexcept {
  counted_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  counted_free(p);
}

namespace {

using namespace kesu::device_link;
using native_image::NativeImageEncoding;

constexpr std::uint32_t kWidth = 3840, kHeight = 2160;
constexpr double kBudgetMiB = 64.0;  // FrameLimits::max_rgba_bytes

const std::vector<std::uint8_t>& frame() {
  static const auto px = testing::screen_like_rgba(kWidth, kHeight);
  return px;
}

// --- the whole-image resampler, as it was --------------------------------------------------

float triangle(float x) {
  float a = std::fabs(x);
  return a < 1.0f ? 1.0f - a : 0.0f;
}
float catmull_rom(float x) {
  float a = std::fabs(x);
  float a2 = a * a;
  float a3 = a2 * a;
  if (a < 1.0f) return (9.0f * a3 - 15.0f * a2 + 6.0f) / 6.0f;
  if (a < 2.0f) return (-3.0f * a3 + 15.0f * a2 - 24.0f * a + 12.0f) / 6.0f;
  return 0.0f;
}
struct Taps {
  std::uint32_t first = 0;
  std::vector<float> weights;
};
std::vector<Taps> taps(std::uint32_t n, std::uint32_t m, bool cubic) {
  const float support = cubic ? 2.0f : 1.0f;
  const float ratio = static_cast<float>(n) / static_cast<float>(m);
  const float scale = std::max(ratio, 1.0f);
  const float reach = support * scale;
  std::vector<Taps> out(m);
  for (std::uint32_t i = 0; i < m; ++i) {
    const float centre = (static_cast<float>(i) + 0.5f) * ratio;
    auto first = static_cast<std::int64_t>(std::floor(centre - reach));
    first = std::clamp<std::int64_t>(first, 0, std::int64_t{n} - 1);
    auto end = static_cast<std::int64_t>(std::ceil(centre + reach));
    end = std::max(std::min<std::int64_t>(end, n), first + 1);
    const float offset = centre - 0.5f;
    Taps& t = out[i];
    t.first = static_cast<std::uint32_t>(first);
    float sum = 0.0f;
    for (std::int64_t j = first; j < end; ++j) {
      float x = (static_cast<float>(j) - offset) / scale;
      float w = cubic ? catmull_rom(x) : triangle(x);
      t.weights.push_back(w);
      sum += w;
    }
    for (float& w : t.weights) w /= sum;
  }
  return out;
}
std::vector<std::uint8_t> whole_image_png(std::uint32_t tw, std::uint32_t th, bool cubic) {
  // The region (the whole frame here) copied out, as the old path did.
  std::vector<std::uint8_t> src(frame());
  const std::size_t columns = std::size_t{kWidth} * 4;
  std::vector<float> mid(columns * th, 0.0f);
  const auto rows = taps(kHeight, th, cubic);
  for (std::uint32_t i = 0; i < th; ++i) {
    float* acc = mid.data() + std::size_t{i} * columns;
    for (std::size_t k = 0; k < rows[i].weights.size(); ++k) {
      const std::uint8_t* s = src.data() + (std::size_t{rows[i].first} + k) * columns;
      const float w = rows[i].weights[k];
      for (std::size_t x = 0; x < columns; ++x) acc[x] += static_cast<float>(s[x]) * w;
    }
  }
  const auto cols = taps(kWidth, tw, cubic);
  std::vector<std::uint8_t> out(std::size_t{tw} * th * 4);
  for (std::uint32_t y = 0; y < th; ++y) {
    const float* row = mid.data() + std::size_t{y} * columns;
    std::uint8_t* dst = out.data() + std::size_t{y} * tw * 4;
    for (std::uint32_t i = 0; i < tw; ++i) {
      float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      for (std::size_t k = 0; k < cols[i].weights.size(); ++k) {
        const float* p = row + (std::size_t{cols[i].first} + k) * 4;
        for (int ch = 0; ch < 4; ++ch) acc[ch] += p[ch] * cols[i].weights[k];
      }
      for (int ch = 0; ch < 4; ++ch)
        dst[std::size_t{i} * 4 + ch] =
            static_cast<std::uint8_t>(std::round(std::clamp(acc[ch], 0.0f, 255.0f)));
    }
  }
  mid = {};
  src = {};
  const bool rgb = cubic && png::all_opaque(out);
  auto encoded = rgb ? png::encode(png::rgba_to_rgb(out), tw, th, png::ColorType::Rgb,
                                   png::Compression::Fastest)
                     : png::encode(out, tw, th, png::ColorType::Rgba, png::Compression::Fastest);
  return encoded ? std::move(*encoded) : std::vector<std::uint8_t>{};
}

std::vector<std::uint8_t> banded_png(std::uint32_t tw, std::uint32_t th, bool cubic) {
  auto png = native_image::native_image_png_with_encoding(
      frame(), {kWidth, kHeight}, {0, 0}, {0, 0, kWidth, kHeight}, {tw, th},
      cubic ? NativeImageEncoding::OpaqueRgbCatmullRom : NativeImageEncoding::RgbaTriangle);
  return png ? std::move(*png) : std::vector<std::uint8_t>{};
}

template <std::vector<std::uint8_t> (*Make)(std::uint32_t, std::uint32_t, bool)>
void run(benchmark::State& state) {
  const auto tw = static_cast<std::uint32_t>(state.range(0));
  const auto th = static_cast<std::uint32_t>(state.range(1));
  const bool cubic = state.range(2) != 0;
  const auto expected = banded_png(tw, th, cubic);
  if (expected.empty() || expected != whole_image_png(tw, th, cubic)) {
    state.SkipWithError("the two resamplers disagree");
    return;
  }
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t base = g_in_use.load();
    g_peak.store(base);
    auto png = Make(tw, th, cubic);
    peak = std::max(peak, g_peak.load() - base);
    benchmark::DoNotOptimize(png.data());
  }
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  state.counters["budget_MiB"] = kBudgetMiB;
  state.counters["png_KiB"] = static_cast<double>(expected.size()) / 1024.0;
}

void sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"sent_w", "sent_h", "cubic"});
  for (int cubic : {0, 1}) {
    b->Args({3839, 2159, cubic});  // nearly the whole frame: the largest image between passes
    b->Args({1920, 1080, cubic});
  }
  b->Unit(benchmark::kMillisecond)->Iterations(3);
}

BENCHMARK(run<banded_png>)->Name("native_image/banded")->Apply(sizes);
BENCHMARK(run<whole_image_png>)->Name("native_image/whole_image_reference")->Apply(sizes);

}  // namespace
