// The input guard's two change measures on a 96x96 region (with a 32x32 core) over a 3840x2160
// frame, against a plain reference that does the same work cell by cell: decode the recorded
// hexadecimal, compute each cell from the frame with direct indexing, compare.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "action/action.h"

namespace {

using kesu::action::DecisionRegion;
using kesu::action::Rect;

constexpr std::uint32_t kWidth = 3840;
constexpr std::uint32_t kHeight = 2160;

std::vector<std::uint8_t> make_frame(std::uint32_t seed) {
  std::vector<std::uint8_t> frame(std::size_t{kWidth} * kHeight * 4);
  std::uint32_t x = seed;
  for (auto& b : frame) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return frame;
}

// --- Reference ---------------------------------------------------------------------------------

int hex_byte(const std::string& text, std::size_t cell) {
  return static_cast<int>(std::strtol(text.substr(cell * 2, 2).c_str(), nullptr, 16));
}

int ref_luma_cell(const std::vector<std::uint8_t>& f, int x, int y) {
  int sum = 0;
  for (int j = 0; j < 4; ++j) {
    for (int i = 0; i < 4; ++i) {
      const std::size_t at = (std::size_t(y + j) * kWidth + std::size_t(x + i)) * 4;
      sum += (299 * f[at] + 587 * f[at + 1] + 114 * f[at + 2]) / 1000;
    }
  }
  return sum / 16;
}

int ref_channel_cell(const std::vector<std::uint8_t>& f, int x, int y, int channel) {
  int sum = 0;
  for (int j = 0; j < 4; ++j) {
    for (int i = 0; i < 4; ++i)
      sum += f[(std::size_t(y + j) * kWidth + std::size_t(x + i)) * 4 + channel];
  }
  return sum / 16;
}

float ref_changed_share(const DecisionRegion& r, const std::vector<std::uint8_t>& f) {
  const int columns = r.rect.width / 4, rows = r.rect.height / 4;
  int changed = 0;
  for (int row = 0; row < rows; ++row) {
    for (int col = 0; col < columns; ++col) {
      const int recorded = hex_byte(r.luma, std::size_t(row * columns + col));
      const int current = ref_luma_cell(f, r.rect.x + 4 * col, r.rect.y + 4 * row);
      changed += std::abs(recorded - current) > 24;
    }
  }
  return float(changed) / float(columns * rows);
}

float ref_core_changed_share(const DecisionRegion& r, const std::vector<std::uint8_t>& f) {
  const Rect& c = *r.core_rect;
  const int columns = c.width / 4, rows = c.height / 4;
  int changed = 0;
  for (int row = 0; row < rows; ++row) {
    for (int col = 0; col < columns; ++col) {
      int largest = 0;
      for (int ch = 0; ch < 3; ++ch) {
        const int recorded = hex_byte(*r.core_rgb, std::size_t((row * columns + col) * 3 + ch));
        const int current = ref_channel_cell(f, c.x + 4 * col, c.y + 4 * row, ch);
        largest = std::max(largest, std::abs(recorded - current));
      }
      changed += largest > 44;
    }
  }
  return float(changed) / float(columns * rows);
}

// --- Fixture -----------------------------------------------------------------------------------

struct Setup {
  std::vector<std::uint8_t> frame = make_frame(2);
  DecisionRegion region;

  Setup() {
    // Record the region from another frame so that some cells differ and some do not.
    const auto seen = make_frame(1);
    region.rect = {1872, 1032, 96, 96};
    region.core_rect = Rect{1904, 1064, 32, 32};
    static constexpr char kDigits[] = "0123456789abcdef";
    auto put = [](std::string& s, int v) {
      s += kDigits[v >> 4];
      s += kDigits[v & 15];
    };
    for (int row = 0; row < 24; ++row)
      for (int col = 0; col < 24; ++col)
        put(region.luma, ref_luma_cell(seen, 1872 + 4 * col, 1032 + 4 * row));
    region.core_rgb.emplace();
    for (int row = 0; row < 8; ++row)
      for (int col = 0; col < 8; ++col)
        for (int ch = 0; ch < 3; ++ch)
          put(*region.core_rgb, ref_channel_cell(seen, 1904 + 4 * col, 1064 + 4 * row, ch));
  }
};

const Setup& setup() {
  static const Setup s;
  return s;
}

bool check(benchmark::State& state, std::optional<float> ours, float reference) {
  if (ours == reference) return true;
  state.SkipWithError("the measure and the reference disagree");
  return false;
}

void BM_ChangedShare(benchmark::State& state) {
  const auto& s = setup();
  if (!check(state, s.region.changed_share(s.frame, kWidth, kHeight, 0, 0),
             ref_changed_share(s.region, s.frame)))
    return;
  for (auto _ : state)
    benchmark::DoNotOptimize(s.region.changed_share(s.frame, kWidth, kHeight, 0, 0));
}

void BM_ChangedShareReference(benchmark::State& state) {
  const auto& s = setup();
  for (auto _ : state) benchmark::DoNotOptimize(ref_changed_share(s.region, s.frame));
}

void BM_CoreChangedShare(benchmark::State& state) {
  const auto& s = setup();
  if (!check(state, s.region.core_changed_share(s.frame, kWidth, kHeight, 0, 0),
             ref_core_changed_share(s.region, s.frame)))
    return;
  for (auto _ : state)
    benchmark::DoNotOptimize(s.region.core_changed_share(s.frame, kWidth, kHeight, 0, 0));
}

void BM_CoreChangedShareReference(benchmark::State& state) {
  const auto& s = setup();
  for (auto _ : state) benchmark::DoNotOptimize(ref_core_changed_share(s.region, s.frame));
}

BENCHMARK(BM_ChangedShare);
BENCHMARK(BM_ChangedShareReference);
BENCHMARK(BM_CoreChangedShare);
BENCHMARK(BM_CoreChangedShareReference);

}  // namespace
