// Built with -ffp-contract=off: the resampler's float arithmetic must round after every operation,
// exactly as written, to reproduce the service's pixels.
#include "device-link/frames/native_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "device-link/frames/png.h"

namespace kesu::device_link::native_image {
namespace {

float triangle(float x) {
  float a = std::fabs(x);
  return a < 1.0f ? 1.0f - a : 0.0f;
}

// The cubic with B = 0, C = 0.5.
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
  std::vector<float> weights;  // normalised, for source indices first, first + 1, ...
};

// The source samples and weights of every target sample when n samples become m.
std::vector<Taps> taps(std::uint32_t n, std::uint32_t m, NativeImageEncoding encoding) {
  const bool cubic = encoding == NativeImageEncoding::OpaqueRgbCatmullRom;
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

// Floats held between the two passes: about a megabyte of target rows at a time.
constexpr std::size_t kBandBytes = std::size_t{1} << 20;

std::uint8_t to_byte(float v) {
  return static_cast<std::uint8_t>(std::round(std::clamp(v, 0.0f, 255.0f)));
}

std::vector<std::uint8_t> cut_out(std::span<const std::uint8_t> rgba, std::uint32_t frame_width,
                                  std::uint64_t left, std::uint64_t top, std::uint64_t width,
                                  std::uint64_t height) {
  const std::size_t stride = std::size_t{frame_width} * 4;
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  std::vector<std::uint8_t> out(row * static_cast<std::size_t>(height));
  const std::uint8_t* src = rgba.data() + static_cast<std::size_t>(top) * stride + left * 4;
  for (std::size_t y = 0; y < height; ++y) std::memcpy(out.data() + y * row, src + y * stride, row);
  return out;
}

// The resampler over rows `stride` bytes apart (a region read in place in its frame). Each
// target row depends only on its own vertical taps, so the vertical pass runs a band of target
// rows at a time: the floats between the passes take one band, not the whole image, and every
// value is computed exactly as over the whole image.
std::vector<std::uint8_t> resample_rows(const std::uint8_t* src, std::size_t stride,
                                        std::uint32_t sw, std::uint32_t sh, std::uint32_t tw,
                                        std::uint32_t th, NativeImageEncoding encoding) {
  const std::size_t columns = std::size_t{sw} * 4;
  const std::size_t band = std::max<std::size_t>(1, kBandBytes / (columns * sizeof(float)));
  std::vector<float> mid(columns * std::min<std::size_t>(band, th));
  const std::vector<Taps> rows = taps(sh, th, encoding);
  const std::vector<Taps> cols = taps(sw, tw, encoding);
  std::vector<std::uint8_t> out(std::size_t{tw} * th * 4);

  for (std::uint32_t y0 = 0; y0 < th; y0 += static_cast<std::uint32_t>(band)) {
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(band, th - y0));
    // Vertical pass: every source column, kept as floats without rounding. Each value sums its
    // taps in order from 0, one multiplication and one addition at a time.
    std::fill(mid.begin(), mid.begin() + static_cast<std::ptrdiff_t>(columns * count), 0.0f);
    for (std::uint32_t r = 0; r < count; ++r) {
      float* acc = mid.data() + std::size_t{r} * columns;
      const Taps& t = rows[y0 + r];
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const std::uint8_t* s = src + (std::size_t{t.first} + k) * stride;
        const float w = t.weights[k];
        for (std::size_t x = 0; x < columns; ++x) acc[x] += static_cast<float>(s[x]) * w;
      }
    }
    // Horizontal pass over those floats, then clamp to 0..255 and round halves away from zero.
    for (std::uint32_t r = 0; r < count; ++r) {
      const float* row = mid.data() + std::size_t{r} * columns;
      std::uint8_t* dst = out.data() + std::size_t{y0 + r} * tw * 4;
      for (std::uint32_t i = 0; i < tw; ++i) {
        const Taps& t = cols[i];
        float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (std::size_t k = 0; k < t.weights.size(); ++k) {
          const float* p = row + (std::size_t{t.first} + k) * 4;
          const float w = t.weights[k];
          for (int ch = 0; ch < 4; ++ch) acc[ch] += p[ch] * w;
        }
        for (int ch = 0; ch < 4; ++ch) dst[std::size_t{i} * 4 + ch] = to_byte(acc[ch]);
      }
    }
  }
  return out;
}

}  // namespace

std::string_view encoding_name(NativeImageEncoding encoding) noexcept {
  return encoding == NativeImageEncoding::RgbaTriangle ? "rgba_triangle" : "opaque_rgb_catmull_rom";
}

std::optional<NativeImageEncoding> encoding_from_name(std::string_view name) noexcept {
  if (name == "rgba_triangle") return NativeImageEncoding::RgbaTriangle;
  if (name == "opaque_rgb_catmull_rom") return NativeImageEncoding::OpaqueRgbCatmullRom;
  return std::nullopt;
}

std::vector<std::uint8_t> resample(std::span<const std::uint8_t> src, std::uint32_t sw,
                                   std::uint32_t sh, std::uint32_t tw, std::uint32_t th,
                                   NativeImageEncoding encoding) {
  return resample_rows(src.data(), std::size_t{sw} * 4, sw, sh, tw, th, encoding);
}

std::expected<std::vector<std::uint8_t>, std::string> native_image_png_with_encoding(
    std::span<const std::uint8_t> rgba, FrameSize frame, FrameOrigin origin, ImageRect rect,
    SentSize sent, NativeImageEncoding encoding) {
  const std::uint64_t pixels = std::uint64_t{frame.width} * frame.height;
  if (pixels >= (std::uint64_t{1} << 62)) return std::unexpected("frame dimensions overflow");
  if (frame.width == 0 || frame.height == 0 || rgba.size() != pixels * 4)
    return std::unexpected("frame RGBA length does not match its dimensions");

  std::int64_t left = 0, top = 0, right = 0, bottom = 0;
  if (__builtin_sub_overflow(rect.x, std::int64_t{origin.x}, &left))
    return std::unexpected("image x overflow");
  if (__builtin_sub_overflow(rect.y, std::int64_t{origin.y}, &top))
    return std::unexpected("image y overflow");
  if (__builtin_add_overflow(left, rect.width, &right))
    return std::unexpected("image right overflow");
  if (__builtin_add_overflow(top, rect.height, &bottom))
    return std::unexpected("image bottom overflow");
  if (right > std::int64_t{frame.width} || left < 0 || top < 0 || rect.width < 1 ||
      rect.height < 1 || bottom > std::int64_t{frame.height})
    return std::unexpected("image rectangle is outside the bound original frame");
  if (sent.width < 1 || sent.width > rect.width || sent.height < 1 || sent.height > rect.height)
    return std::unexpected("image sent size must be 1..rectangle size");

  // Inside the frame, so the region's sides fit in u32.
  const auto region_w = static_cast<std::uint32_t>(rect.width);
  const auto region_h = static_cast<std::uint32_t>(rect.height);
  // A scaled region is read in place; only an unscaled one is copied out, as the image itself.
  std::vector<std::uint8_t> image;
  if (sent.width != region_w || sent.height != region_h) {
    const std::size_t stride = std::size_t{frame.width} * 4;
    const std::uint8_t* corner =
        rgba.data() + static_cast<std::size_t>(top) * stride + static_cast<std::size_t>(left) * 4;
    image = resample_rows(corner, stride, region_w, region_h, sent.width, sent.height, encoding);
  } else {
    image = cut_out(rgba, frame.width, static_cast<std::uint64_t>(left),
                    static_cast<std::uint64_t>(top), region_w, region_h);
  }

  if (encoding == NativeImageEncoding::OpaqueRgbCatmullRom && png::all_opaque(image)) {
    auto png = png::encode_rgba_as_rgb(image, sent.width, sent.height, png::Compression::Fastest);
    if (!png) return std::unexpected("encode RGB PNG: " + png.error());
    return std::move(*png);
  }
  auto png =
      png::encode(image, sent.width, sent.height, png::ColorType::Rgba, png::Compression::Fastest);
  if (!png) return std::unexpected("encode RGBA PNG: " + png.error());
  return std::move(*png);
}

}  // namespace kesu::device_link::native_image
