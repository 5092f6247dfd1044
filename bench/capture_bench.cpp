// The capture path against references doing the same work in the same run:
//   readback of a padded BGRA frame into packed RGBA vs memcpy of the same rows (2880x1800 and
//   5461x3072), into a buffer kept from frame to frame and into one allocated per frame;
//   stand-in delivery to the return of wait_current at 60 frames a second vs delivery to the
//   stream's own mailbox (p50 and p99 in milliseconds over 5 s, after half a second of warm-up
//   while the first buffers are faulted in; the goal is p99 at most half a frame, 8.3 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <new>
#include <numeric>

#include "latency.h"
#include "platform/sim/sim.h"
#include "ui/capture/pixel_copy.h"
#include "ui/capture/screen_pixels.h"
#include "ui/capture/stream_session.h"
#include "ui/capture/topology.h"

namespace {

using namespace kesu::ui;
using namespace std::chrono_literals;

// A padded BGRA frame as the system delivers it (rows 64 bytes longer, 16-byte multiples).
struct Padded {
  std::size_t w, h, stride;
  std::vector<std::uint8_t> bytes;
};
const Padded& padded(std::size_t w, std::size_t h) {
  static std::map<std::size_t, Padded> cache;
  auto& p = cache[w << 32 | h];
  if (p.bytes.empty()) {
    p = {w, h, (w * 4 + 64 + 15) & ~std::size_t{15}, {}};
    p.bytes.resize(p.stride * h);
    std::iota(p.bytes.begin(), p.bytes.end(), std::uint8_t{1});
  }
  return p;
}

void counters(benchmark::State& state, const Padded& p) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.w * p.h * 4));
}

void BM_Readback(benchmark::State& state) {
  const auto& p =
      padded(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  std::vector<std::uint8_t> dst(p.w * p.h * 4);
  for (auto _ : state) {
    wgc_frame_source::copy_bgra_rows_as_rgba(p.bytes.data(), p.stride, p.w, p.h, dst.data());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  counters(state, p);
  state.SetLabel(wgc_frame_source::best_swap_path() == wgc_frame_source::SwapPath::avx2 ? "avx2"
                 : wgc_frame_source::best_swap_path() == wgc_frame_source::SwapPath::ssse3
                     ? "ssse3"
                     : "scalar");
}

void BM_Memcpy(benchmark::State& state) {
  const auto& p =
      padded(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  std::vector<std::uint8_t> dst(p.w * p.h * 4);
  for (auto _ : state) {
    for (std::size_t y = 0; y < p.h; ++y)
      std::memcpy(dst.data() + y * p.w * 4, p.bytes.data() + y * p.stride, p.w * 4);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  counters(state, p);
}

// As read_outcome does it: a buffer allocated (uninitialised) for every frame.
void BM_ReadbackFreshBuffer(benchmark::State& state) {
  const auto& p =
      padded(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    auto dst = capture_types::Bytes::try_uninitialized(p.w * p.h * 4);
    wgc_frame_source::copy_bgra_rows_as_rgba(p.bytes.data(), p.stride, p.w, p.h, dst->data());
    benchmark::DoNotOptimize(dst->data());
    benchmark::ClobberMemory();
  }
  counters(state, p);
}

void BM_MemcpyFreshBuffer(benchmark::State& state) {
  const auto& p =
      padded(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    std::unique_ptr<std::uint8_t[]> dst(new (std::nothrow) std::uint8_t[p.w * p.h * 4]);
    for (std::size_t y = 0; y < p.h; ++y)
      std::memcpy(dst.get() + y * p.w * 4, p.bytes.data() + y * p.stride, p.w * 4);
    benchmark::DoNotOptimize(dst.get());
    benchmark::ClobberMemory();
  }
  counters(state, p);
}

#define FRAME_SIZES ->Args({2880, 1800})->Args({5461, 3072})->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Readback) FRAME_SIZES;
BENCHMARK(BM_Memcpy) FRAME_SIZES;
BENCHMARK(BM_ReadbackFreshBuffer) FRAME_SIZES;
BENCHMARK(BM_MemcpyFreshBuffer) FRAME_SIZES;

// A 1440x900-point display at 2880x1800 pixels whose picture changes 60 times a second.
kesu::platform::sim::Sim* animated_display() {
  static kesu::platform::sim::Sim* sim = [] {
    auto s = kesu::platform::sim::use(*kesu::platform::sim::read_scenario(R"({
      "displays":[{"id":1,"main":true,"bounds":[0,0,1440,900],"mode":[2880,1800],"animation_hz":60}],
      "pointer":[5000,5000],
      "frontmost":{"pid":501,"bundle_id":"com.example.editor"},
      "windows":[{"pid":501,"number":77,"bounds":[100,80,800,600]}],
      "focus":{"element":{"role":"AXTextArea","position":[120,120],"size":[700,400]}}})"));
    return s ? *s : nullptr;
  }();
  return sim;
}

constexpr auto kWarmUp = 500ms;
constexpr auto kMeasured = 5s;

double since_ms(std::uint64_t t_100ns) {
  auto now = wgc_frame_source::capture_clock_100ns_now();
  return now && *now >= t_100ns ? static_cast<double>(*now - t_100ns) / 10'000.0 : 0.0;
}

void BM_DeliveryToWaitCurrent(benchmark::State& state) {
  if (!animated_display()) return state.SkipWithError("no stand-in");
  capture_common::CapturePacing pacing;
  pacing.state().hold = false;
  pacing.state().active = true;
  auto pixels = wgc_frame_source::CurrentPrimaryScreenPixels::with_pacing(pacing);
  if (!pixels) return state.SkipWithError(pixels.error().c_str());
  std::vector<double> ms;
  for (auto _ : state) {
    const auto measured = std::chrono::steady_clock::now() + kWarmUp, end = measured + kMeasured;
    while (std::chrono::steady_clock::now() < end) {
      auto c = pixels->wait_current_until(end);
      if (!c || !*c) break;
      if (!(*c)->observation) continue;
      const double latency =
          since_ms(static_cast<std::uint64_t>((*c)->observation->system_relative_100ns));
      if (std::chrono::steady_clock::now() >= measured) ms.push_back(latency);
    }
  }
  latency_counters(state, ms);
}

// The reference: the same samples taken straight from the stream's mailbox, unread.
void BM_DeliveryToMailbox(benchmark::State& state) {
  if (!animated_display()) return state.SkipWithError("no stand-in");
  auto topology = wgc_frame_source::build_display_topology();
  auto mailbox = std::make_shared<capture_common::CurrentFrameMailbox>();
  auto stream = wgc_frame_source::build_stream(*topology, mailbox);
  if (!stream) return state.SkipWithError(stream.error().c_str());
  std::vector<double> ms;
  std::uint64_t seen = 0;
  for (auto _ : state) {
    const auto measured = std::chrono::steady_clock::now() + kWarmUp, end = measured + kMeasured;
    while (std::chrono::steady_clock::now() < end) {
      auto r = mailbox->wait_outcome_and_take(end, seen);
      auto* t = std::get_if<capture_common::CurrentFrameMailbox::Taken>(&r);
      if (!t) break;
      if (!t->sample) continue;
      auto* f = std::get_if<wgc_frame_source::FrameOutcome::Frame>(&t->sample->value);
      if (!f) continue;
      const double latency = since_ms(f->presentation_100ns);
      if (std::chrono::steady_clock::now() >= measured) ms.push_back(latency);
    }
  }
  latency_counters(state, ms);
}

BENCHMARK(BM_DeliveryToWaitCurrent)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeliveryToMailbox)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
