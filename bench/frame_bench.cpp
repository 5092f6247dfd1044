// The frame path against references doing the same work in the same run:
//   keyframe PNG (ours at level 6 with adaptive filters, in bands on 1, 2, 4 and 8 threads, and
//   as one stream on one thread) vs libpng at level 6 with all filters on one thread; the
//   counter vs_libpng is our size over libpng's;
//   tile comparison of a 4K frame vs one memcmp of the whole frame;
//   rgba_sha256 of a 4K frame vs OpenSSL's SHA-256 of the same bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <png.h>

#include <cstring>
#include <map>

#include "device-link/frames/frame.h"
#include "device-link/frames/png.h"
#include "device-link/frames/tests/png_decode.h"

namespace {

using namespace kesu::device_link;

const std::vector<std::uint8_t>& screen(std::uint32_t w, std::uint32_t h) {
  static std::map<std::uint64_t, std::vector<std::uint8_t>> cache;
  auto& px = cache[std::uint64_t{w} << 32 | h];
  if (px.empty()) px = testing::screen_like_rgba(w, h);
  return px;
}

std::vector<std::uint8_t> libpng_encode(std::span<const std::uint8_t> rgba, std::uint32_t w,
                                        std::uint32_t h) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* v = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        v->insert(v->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 6);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < h; ++y)
    png_write_row(png, const_cast<png_bytep>(rgba.data() + std::size_t{y} * w * 4));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::size_t libpng_size(std::uint32_t w, std::uint32_t h) {
  static std::map<std::uint64_t, std::size_t> cache;
  auto& size = cache[std::uint64_t{w} << 32 | h];
  if (size == 0) size = libpng_encode(screen(w, h), w, h).size();
  return size;
}

void keyframe_counters(benchmark::State& state, std::uint32_t w, std::uint32_t h, std::size_t out) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * screen(w, h).size()));
  state.counters["png_bytes"] = static_cast<double>(out);
  state.counters["vs_libpng"] = static_cast<double>(out) / static_cast<double>(libpng_size(w, h));
}

void keyframe_ours(benchmark::State& state, const png::detail::Tuning& tuning) {
  auto w = static_cast<std::uint32_t>(state.range(0)),
       h = static_cast<std::uint32_t>(state.range(1));
  const auto& px = screen(w, h);
  std::size_t size = 0;
  for (auto _ : state) {
    auto png =
        png::detail::encode_tuned(px, w, h, png::ColorType::Rgba, png::Compression::Level6, tuning);
    size = png->size();
    benchmark::DoNotOptimize(png);
  }
  keyframe_counters(state, w, h, size);
}

// Bands on range(2) threads, the calling thread included.
void BM_KeyframePng_Ours(benchmark::State& state) {
  keyframe_ours(state, {.max_threads = static_cast<unsigned>(state.range(2))});
}

// The whole image as one stream on one thread: what banding costs on one thread.
void BM_KeyframePng_OneStream(benchmark::State& state) {
  keyframe_ours(state, {.whole_stream = true});
}

void BM_KeyframePng_Libpng(benchmark::State& state) {
  auto w = static_cast<std::uint32_t>(state.range(0)),
       h = static_cast<std::uint32_t>(state.range(1));
  const auto& px = screen(w, h);
  std::size_t size = 0;
  for (auto _ : state) {
    auto png = libpng_encode(px, w, h);
    size = png.size();
    benchmark::DoNotOptimize(png);
  }
  keyframe_counters(state, w, h, size);
}

BENCHMARK(BM_KeyframePng_Ours)
    ->ArgsProduct({{1920}, {1080}, {1, 2, 4, 8}})
    ->ArgsProduct({{3840}, {2160}, {1, 2, 4, 8}})
    ->ArgNames({"w", "h", "threads"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyframePng_OneStream)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyframePng_Libpng)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond);

// --- Tile comparison at 3840 x 2160 ----------------------------------------------------------

constexpr std::uint32_t kW = 3840, kH = 2160;

enum Change { kEqualCopy = 0, kOneTile = 1, kThirtyPercent = 2 };

std::vector<std::uint8_t> changed_copy(Change change) {
  auto px = screen(kW, kH);
  if (change == kOneTile) px[(std::size_t{1000} * kW + 2000) * 4] ^= 1;
  if (change == kThirtyPercent) {
    // Every tile whose index is 0, 3 or 6 modulo 10 changes in its last row.
    std::uint32_t cols = (kW + 255) / 256, rows = (kH + 255) / 256;
    for (std::uint32_t ty = 0; ty < rows; ++ty)
      for (std::uint32_t tx = 0; tx < cols; ++tx)
        if (std::uint32_t i = ty * cols + tx; i % 10 == 0 || i % 10 == 3 || i % 10 == 6) {
          std::uint32_t y = std::min(ty * 256 + 255, kH - 1);
          px[(std::size_t{y} * kW + tx * 256) * 4] ^= 1;
        }
  }
  return px;
}

void BM_TileDiff(benchmark::State& state) {
  const auto& base = screen(kW, kH);
  const auto next = changed_copy(static_cast<Change>(state.range(0)));
  std::size_t tiles = 0;
  for (auto _ : state) {
    auto result = frame::changed_tiles(next, base, kW, kH, 1024);
    tiles = result ? result->size() : 0;
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * base.size()));
  state.counters["changed_tiles"] = static_cast<double>(tiles);
}
BENCHMARK(BM_TileDiff)
    ->Arg(kEqualCopy)
    ->Arg(kOneTile)
    ->Arg(kThirtyPercent)
    ->Unit(benchmark::kMicrosecond);

void BM_TileDiff_Reference_Memcmp(benchmark::State& state) {
  const auto& base = screen(kW, kH);
  const auto next = changed_copy(kEqualCopy);
  for (auto _ : state) benchmark::DoNotOptimize(std::memcmp(next.data(), base.data(), base.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * base.size()));
}
BENCHMARK(BM_TileDiff_Reference_Memcmp)->Unit(benchmark::kMicrosecond);

// The same shared buffer as the base: recognised without reading a pixel.
void BM_Packet_SameBuffer(benchmark::State& state) {
  auto rgba = std::make_shared<const kesu::base::Bytes>(screen(kW, kH));
  frame::FrameIdentity id{.tenant_id = "t",
                          .device_id = "d",
                          .session_id = "s",
                          .source_id = "src",
                          .revision = 1,
                          .client_clock_id = "c"};
  auto meta = std::make_shared<const frame::ValidatedFrameMetadata>(
      frame::ValidatedFrameMetadata{{}, id, std::string(64, 'a'), kW, kH, {}});
  std::optional<frame::RetainedFrame> base = frame::RetainedFrame{meta, rgba, nullptr};
  for (auto _ : state) {
    auto p =
        frame::FramePacket::lossless_with_retained_rgb(id, kW, kH, {}, rgba, {}, base, {}, true);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_Packet_SameBuffer)->Unit(benchmark::kMicrosecond);

// --- SHA-256 of a 4K frame -----------------------------------------------------------------

void BM_RgbaSha256(benchmark::State& state) {
  const auto& px = screen(kW, kH);
  for (auto _ : state) benchmark::DoNotOptimize(frame::rgba_sha256(px));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * px.size()));
}
BENCHMARK(BM_RgbaSha256)->Unit(benchmark::kMillisecond);

void BM_RgbaSha256_Reference_OpenSsl(benchmark::State& state) {
  const auto& px = screen(kW, kH);
  unsigned char md[32];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, px.data(), px.size());
    EVP_DigestFinal_ex(ctx, md, &len);
    benchmark::DoNotOptimize(md);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * px.size()));
}
BENCHMARK(BM_RgbaSha256_Reference_OpenSsl)->Unit(benchmark::kMillisecond);

}  // namespace
