// The remote frame job (area downscale to 1280 wide, JPEG quality 72 with 4:2:0, standard
// Base64) against the same three steps done by references in the same iteration: libswscale's
// area scaler (RGBA to RGBA), libjpeg-turbo's TurboJPEG (accurate integer DCT) and OpenSSL's
// EVP_EncodeBlock. Each iteration times ours and the reference back to back on the same
// screen-like frame, so a loaded machine slows both alike; `ratio` is ours over the reference.
// The downscale step alone is timed the same way against libswscale.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <turbojpeg.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "device-agent/remote/frame_job.h"
#include "screen_frame.h"

namespace {

namespace remote = kesu::device_agent::remote;
using Clock = std::chrono::steady_clock;

// The reference steps, with their buffers made once.
class Reference {
 public:
  Reference(int w, int h, int out_w, int out_h)
      : w_(w),
        h_(h),
        out_w_(out_w),
        out_h_(out_h),
        scaled_(static_cast<std::size_t>(out_w) * out_h * 4),
        sws_(sws_getContext(w, h, AV_PIX_FMT_RGBA, out_w, out_h, AV_PIX_FMT_RGBA, SWS_AREA, nullptr,
                            nullptr, nullptr)),
        tj_(tjInitCompress()),
        jpeg_capacity_(tjBufSize(out_w, out_h, TJSAMP_420)),
        jpeg_(tjAlloc(static_cast<int>(jpeg_capacity_))),
        b64_(jpeg_capacity_ / 3 * 4 + 8) {
    if (!sws_ || !tj_ || !jpeg_) throw std::runtime_error("reference set-up failed");
  }
  ~Reference() {
    sws_freeContext(sws_);
    tjFree(jpeg_);
    tjDestroy(tj_);
  }
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;

  void downscale(const std::vector<std::uint8_t>& rgba) {
    const std::uint8_t* src[4] = {rgba.data(), nullptr, nullptr, nullptr};
    const int src_stride[4] = {w_ * 4, 0, 0, 0};
    std::uint8_t* dst[4] = {scaled_.data(), nullptr, nullptr, nullptr};
    const int dst_stride[4] = {out_w_ * 4, 0, 0, 0};
    if (sws_scale(sws_, src, src_stride, 0, h_, dst, dst_stride) != out_h_)
      throw std::runtime_error("sws_scale failed");
  }
  // The whole job; the Base64 length.
  std::size_t job(const std::vector<std::uint8_t>& rgba) {
    downscale(rgba);
    unsigned long size = jpeg_capacity_;
    if (tjCompress2(tj_, scaled_.data(), out_w_, 0, out_h_, TJPF_RGBA, &jpeg_, &size, TJSAMP_420,
                    72, TJFLAG_ACCURATEDCT | TJFLAG_NOREALLOC) != 0)
      throw std::runtime_error(tjGetErrorStr2(tj_));
    return static_cast<std::size_t>(EVP_EncodeBlock(b64_.data(), jpeg_, static_cast<int>(size)));
  }
  const std::vector<std::uint8_t>& scaled() const { return scaled_; }

 private:
  int w_, h_, out_w_, out_h_;
  std::vector<std::uint8_t> scaled_;
  SwsContext* sws_;
  tjhandle tj_;
  unsigned long jpeg_capacity_;
  unsigned char* jpeg_;
  std::vector<unsigned char> b64_;
};

template <class Ours, class Theirs>
void compare(benchmark::State& state, Ours ours, Theirs theirs) {
  Clock::duration ours_total{}, theirs_total{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    ours();
    auto t1 = Clock::now();
    theirs();
    auto t2 = Clock::now();
    ours_total += t1 - t0;
    theirs_total += t2 - t1;
  }
  const double ours_ms = std::chrono::duration<double, std::milli>(ours_total).count();
  const double theirs_ms = std::chrono::duration<double, std::milli>(theirs_total).count();
  state.counters["ours_ms"] = benchmark::Counter(ours_ms, benchmark::Counter::kAvgIterations);
  state.counters["reference_ms"] =
      benchmark::Counter(theirs_ms, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = theirs_ms > 0 ? ours_ms / theirs_ms : 0;
}

void BM_FrameJob(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)),
             h = static_cast<std::uint32_t>(state.range(1));
  const auto& rgba = kesu::bench::screen_frame(w, h);
  const auto [out_w, out_h] = remote::remote_frame_size(w, h);
  Reference reference(static_cast<int>(w), static_cast<int>(h), static_cast<int>(out_w),
                      static_cast<int>(out_h));
  std::size_t ours_b64 = 0, theirs_b64 = 0;
  compare(
      state,
      [&] {
        auto frame = remote::encode_remote_frame(rgba, w, h, 1, 1);
        if (!frame) throw std::runtime_error(frame.error());
        ours_b64 = frame->jpeg_b64.size();
        benchmark::DoNotOptimize(frame->jpeg_b64.data());
      },
      [&] { theirs_b64 = reference.job(rgba); });
  state.counters["ours_b64"] = static_cast<double>(ours_b64);
  state.counters["reference_b64"] = static_cast<double>(theirs_b64);
}

void BM_Downscale(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)),
             h = static_cast<std::uint32_t>(state.range(1));
  const auto& rgba = kesu::bench::screen_frame(w, h);
  const auto [out_w, out_h] = remote::remote_frame_size(w, h);
  Reference reference(static_cast<int>(w), static_cast<int>(h), static_cast<int>(out_w),
                      static_cast<int>(out_h));
  compare(
      state,
      [&] {
        auto scaled = remote::downscale_rgba_area(rgba, w, h, out_w, out_h);
        benchmark::DoNotOptimize(scaled.data());
      },
      [&] { reference.downscale(rgba); });
}

void sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"w", "h"});
  b->Args({2560, 1440})->Args({3840, 2160});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_FrameJob)->Apply(sizes);
BENCHMARK(BM_Downscale)->Apply(sizes);

}  // namespace
