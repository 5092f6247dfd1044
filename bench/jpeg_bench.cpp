// Our JPEG encoder, on one thread and with its stripes on all cores, against libjpeg-turbo's
// TurboJPEG API (accurate integer DCT, standard Huffman tables) at the same quality and 4:2:0,
// on screen-like frames: text, flat panels and a photo-like region.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "device-link/frames/jpeg.h"
#include "screen_frame.h"

namespace {

namespace jpeg = kesu::device_link::jpeg;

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
  const auto& rgba = kesu::bench::screen_frame(w, h);
  std::size_t bytes = 0;
  // Kept across frames as the frame workers keep theirs (TurboJPEG below keeps its buffer too).
  jpeg::Encoder encoder;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto out = encoder.encode(rgba, w, h, q, true, {.max_workers = workers, .allow_simd = true});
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
  const auto& rgba =
      kesu::bench::screen_frame(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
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
