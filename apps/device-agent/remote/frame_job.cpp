#include "device-agent/remote/frame_job.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "base/base64.h"
#include "device-agent/remote/state_files.h"
#include "device-link/frames/jpeg.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kesu::device_agent::remote {
namespace {

namespace protocol = device_link::protocol;
__extension__ using Uint128 = unsigned __int128;

// Exact division of a 32-bit numerator by a fixed divisor with one multiplication (Lemire,
// Kaser and Kurz, "Faster remainder by direct computation", 2019): floor(x / d) =
// (x * (floor((2^64 - 1) / d) + 1)) >> 64 for every 32-bit x and 2 <= d < 2^32.
struct Divisor {
  std::uint64_t magic = 0;  // 0 for d = 1
  explicit Divisor(std::uint32_t d = 1)
      : magic(d <= 1 ? 0 : std::numeric_limits<std::uint64_t>::max() / d + 1) {}
  [[nodiscard]] std::uint32_t divide(std::uint32_t x) const {
    if (magic == 0) return x;
    return static_cast<std::uint32_t>((static_cast<Uint128>(magic) * x) >> 64);
  }
};

// The vertical step: the source rows of one output row summed per byte, the first row stored
// (Add false) and the others added. 16-bit sums hold up to 257 rows of 255; taller blocks use
// 32-bit sums.
template <bool Add, class Sum>
void sum_row(Sum* sums, const std::uint8_t* row, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  if constexpr (sizeof(Sum) == 2) {
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
      __m128i lo = _mm_unpacklo_epi8(v, zero);
      __m128i hi = _mm_unpackhi_epi8(v, zero);
      auto* lo_sums = reinterpret_cast<__m128i*>(sums + i);
      auto* hi_sums = reinterpret_cast<__m128i*>(sums + i + 8);
      if constexpr (Add) {
        lo = _mm_add_epi16(_mm_loadu_si128(lo_sums), lo);
        hi = _mm_add_epi16(_mm_loadu_si128(hi_sums), hi);
      }
      _mm_storeu_si128(lo_sums, lo);
      _mm_storeu_si128(hi_sums, hi);
    }
  }
#endif
  for (; i < n; ++i) sums[i] = static_cast<Sum>((Add ? sums[i] : 0) + row[i]);
}

// The horizontal step for one output row: each column block of the summed rows, divided by the
// block's pixel count. Fast: every channel sum of a block fits 32 bits.
template <bool Fast, class Sum>
void reduce_row(const Sum* sums, const std::uint32_t* cols, std::uint32_t out_width,
                std::uint64_t rows, const Divisor* divisors, std::uint8_t* out) {
  for (std::uint32_t x = 0; x < out_width; ++x) {
    std::uint64_t r = 0, g = 0, b = 0;
    for (std::uint32_t i = cols[x]; i < cols[x + 1]; ++i) {
      const Sum* p = sums + std::size_t{i} * 4;
      r += p[0];
      g += p[1];
      b += p[2];
    }
    std::uint8_t* o = out + std::size_t{x} * 4;
    if constexpr (Fast) {
      const Divisor& d = divisors[x];
      o[0] = static_cast<std::uint8_t>(d.divide(static_cast<std::uint32_t>(r)));
      o[1] = static_cast<std::uint8_t>(d.divide(static_cast<std::uint32_t>(g)));
      o[2] = static_cast<std::uint8_t>(d.divide(static_cast<std::uint32_t>(b)));
    } else {
      const std::uint64_t count = (cols[x + 1] - cols[x]) * rows;
      o[0] = static_cast<std::uint8_t>(r / count);
      o[1] = static_cast<std::uint8_t>(g / count);
      o[2] = static_cast<std::uint8_t>(b / count);
    }
    o[3] = 255;
  }
}

template <class Sum>
void downscale_with(std::span<const std::uint8_t> rgba, std::uint32_t width,
                    const std::vector<std::uint32_t>& cols, const std::vector<std::uint32_t>& rows,
                    std::uint32_t out_width, std::uint8_t* out, bool fast) {
  const std::size_t stride = std::size_t{width} * 4;
  std::vector<Sum> sums(stride);
  std::vector<Divisor> divisors(out_width);
  std::uint64_t divisors_for = 0;  // the row count the divisors were made for
  for (std::size_t y = 0; y + 1 < rows.size(); ++y) {
    const std::uint32_t first = rows[y], end = rows[y + 1];
    sum_row<false>(sums.data(), rgba.data() + first * stride, stride);
    for (std::uint32_t r = first + 1; r < end; ++r)
      sum_row<true>(sums.data(), rgba.data() + r * stride, stride);
    const std::uint64_t count = end - first;
    std::uint8_t* row_out = out + y * std::size_t{out_width} * 4;
    if (fast) {
      if (divisors_for != count) {
        for (std::uint32_t x = 0; x < out_width; ++x)
          divisors[x] = Divisor(static_cast<std::uint32_t>((cols[x + 1] - cols[x]) * count));
        divisors_for = count;
      }
      reduce_row<true>(sums.data(), cols.data(), out_width, count, divisors.data(), row_out);
    } else {
      reduce_row<false>(sums.data(), cols.data(), out_width, count, nullptr, row_out);
    }
  }
}

// Block bounds along one axis: block i covers [floor(i × n / m), floor((i + 1) × n / m)); with
// n >= m those blocks are never empty and cover everything once, which is the rule's
// max(..., start + 1) and its limit to n.
std::vector<std::uint32_t> block_bounds(std::uint32_t n, std::uint32_t m) {
  std::vector<std::uint32_t> bounds(std::size_t{m} + 1);
  for (std::uint32_t i = 0; i <= m; ++i)
    bounds[i] = static_cast<std::uint32_t>(std::uint64_t{i} * n / m);
  return bounds;
}

// The file is valid until the thread's next encode_jpeg.
std::expected<std::span<const std::uint8_t>, std::string> encode_jpeg(
    std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
    std::uint8_t quality) {
  // Each frame worker keeps its encoder's rows and output buffer for its next frame: a frame
  // then costs no allocation, zero-filling or fresh pages.
  thread_local device_link::jpeg::Encoder encoder;
  auto jpeg = encoder.encode(rgba, width, height, quality, true);
  if (!jpeg) return std::unexpected(std::string("jpeg_encode_failed"));
  return *jpeg;
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> remote_frame_size(std::uint32_t width,
                                                          std::uint32_t height) {
  if (width <= kMaxRemoteFrameWidth) return {width, height};
  const std::uint64_t scaled = std::uint64_t{height} * kMaxRemoteFrameWidth / width;
  return {kMaxRemoteFrameWidth, static_cast<std::uint32_t>(std::max<std::uint64_t>(1, scaled))};
}

std::vector<std::uint8_t> downscale_rgba_area(std::span<const std::uint8_t> rgba,
                                              std::uint32_t width, std::uint32_t height,
                                              std::uint32_t out_width, std::uint32_t out_height) {
  if (out_width == 0 || out_height == 0 || out_width > width || out_height > height ||
      rgba.size() != std::size_t{width} * height * 4)
    return {};
  const auto cols = block_bounds(width, out_width);
  const auto rows = block_bounds(height, out_height);
  std::uint64_t widest = 0, tallest = 0;
  for (std::uint32_t x = 0; x < out_width; ++x)
    widest = std::max<std::uint64_t>(widest, cols[x + 1] - cols[x]);
  for (std::uint32_t y = 0; y < out_height; ++y)
    tallest = std::max<std::uint64_t>(tallest, rows[y + 1] - rows[y]);
  // Every channel sum of a block within 32 bits: the one-multiplication division applies.
  const bool fast = widest * tallest <= std::numeric_limits<std::uint32_t>::max() / 255;

  std::vector<std::uint8_t> out(std::size_t{out_width} * out_height * 4);
  if (tallest <= std::numeric_limits<std::uint16_t>::max() / 255)
    downscale_with<std::uint16_t>(rgba, width, cols, rows, out_width, out.data(), fast);
  else
    downscale_with<std::uint32_t>(rgba, width, cols, rows, out_width, out.data(), fast);
  return out;
}

std::vector<std::uint8_t> detail::downscale_rgba_area_reference(std::span<const std::uint8_t> rgba,
                                                                std::uint32_t width,
                                                                std::uint32_t height,
                                                                std::uint32_t out_width,
                                                                std::uint32_t out_height) {
  const std::uint64_t w = width, h = height, ow = out_width, oh = out_height;
  std::vector<std::uint8_t> out(ow * oh * 4);
  for (std::uint64_t y = 0; y < oh; ++y) {
    const std::uint64_t y0 = y * h / oh;
    const std::uint64_t y1 = std::min(std::max((y + 1) * h / oh, y0 + 1), h);
    for (std::uint64_t x = 0; x < ow; ++x) {
      const std::uint64_t x0 = x * w / ow;
      const std::uint64_t x1 = std::min(std::max((x + 1) * w / ow, x0 + 1), w);
      std::uint64_t sum[3] = {0, 0, 0};
      for (std::uint64_t sy = y0; sy < y1; ++sy)
        for (std::uint64_t sx = x0; sx < x1; ++sx)
          for (int c = 0; c < 3; ++c) sum[c] += rgba[(sy * w + sx) * 4 + c];
      const std::uint64_t count = (y1 - y0) * (x1 - x0);
      for (int c = 0; c < 3; ++c)
        out[(y * ow + x) * 4 + c] = static_cast<std::uint8_t>(sum[c] / count);
      out[(y * ow + x) * 4 + 3] = 255;
    }
  }
  return out;
}

std::expected<protocol::DesktopToRemote::FrameJpeg, std::string> encode_remote_frame(
    std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
    std::uint64_t revision, std::uint64_t captured_at_ms) {
  const std::uint64_t pixels = std::uint64_t{width} * height;  // below 2^64: both below 2^32
  if (pixels > (std::uint64_t{1} << 62) - 1)
    return std::unexpected(std::string("frame_dimensions_overflow"));
  if (width == 0 || height == 0 || rgba.size() != pixels * 4)
    return std::unexpected(std::string("frame_rgba_invalid"));

  const auto [out_width, out_height] = remote_frame_size(width, height);
  std::vector<std::uint8_t> scaled;
  std::span<const std::uint8_t> image = rgba;  // an unscaled sample is encoded where it lies
  if (out_width != width) {
    scaled = downscale_rgba_area(rgba, width, height, out_width, out_height);
    image = scaled;
  }

  auto jpeg = encode_jpeg(image, out_width, out_height, kRemoteJpegQuality);
  if (!jpeg) return std::unexpected(std::move(jpeg.error()));
  if (base::base64::standard_length(jpeg->size()) > kMaxRemoteJpegB64) {
    jpeg = encode_jpeg(image, out_width, out_height, kRemoteJpegFallbackQuality);
    if (!jpeg) return std::unexpected(std::move(jpeg.error()));
    if (base::base64::standard_length(jpeg->size()) > kMaxRemoteJpegB64)
      return std::unexpected(std::string("jpeg_frame_too_large"));
  }
  return protocol::DesktopToRemote::FrameJpeg{.revision = revision,
                                              .width = out_width,
                                              .height = out_height,
                                              .captured_at_ms = captured_at_ms,
                                              .jpeg_b64 = base::base64::encode_standard(*jpeg)};
}

std::optional<RemoteFrameSample> current_remote_frame(const capture::LatestCaptureState& state) {
  const auto& capture = state.capture;
  if (!capture) return std::nullopt;
  const auto* pixels = capture->rgba();
  if (!pixels || !*pixels) return std::nullopt;
  return RemoteFrameSample{.pixels = *pixels,
                           .width = capture->width,
                           .height = capture->height,
                           .revision = capture->revision.value_or(0),
                           .captured_at_ms = capture->captured_at_unix_ms
                                                 ? *capture->captured_at_unix_ms
                                                 : unix_ms_now()};
}

std::expected<protocol::DesktopToRemote::FrameJpeg, std::string> encode_remote_frame(
    const RemoteFrameSample& sample) {
  const std::span<const std::uint8_t> rgba =
      sample.pixels ? sample.pixels->span() : std::span<const std::uint8_t>();
  return encode_remote_frame(rgba, sample.width, sample.height, sample.revision,
                             sample.captured_at_ms);
}

}  // namespace kesu::device_agent::remote
