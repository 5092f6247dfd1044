// Direct-mode images: a region of a frame the agent still holds, cut out, scaled down to the size
// the service asked for and encoded as PNG. The service has already computed the SHA-256 of the PNG
// it expects, so every step here (the resampling arithmetic in 32-bit floats, the colour type, the
// deflate mode and the filter choice) must reproduce the service's bytes.
//
//   auto png = native_image::native_image_png_with_encoding(rgba, {w, h}, {ox, oy}, rect,
//                                                           {sent_w, sent_h}, encoding);
//   if (!png) report(png.error());  // one of the fixed texts below
//
// Failures are texts: "frame dimensions overflow", "frame RGBA length does not match its
// dimensions", "image x overflow", "image y overflow", "image right overflow", "image bottom
// overflow", "image rectangle is outside the bound original frame", "image sent size must be
// 1..rectangle size", and "encode RGB PNG: " or "encode RGBA PNG: " with the encoder's text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kesu::device_link::native_image {

enum class NativeImageEncoding {
  RgbaTriangle,         // "rgba_triangle": triangle filter, always RGBA
  OpaqueRgbCatmullRom,  // "opaque_rgb_catmull_rom": Catmull-Rom, RGB when fully opaque
};
[[nodiscard]] std::string_view encoding_name(NativeImageEncoding encoding) noexcept;
[[nodiscard]] std::optional<NativeImageEncoding> encoding_from_name(std::string_view name) noexcept;

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct FrameOrigin {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// The region, in global pixels.
struct ImageRect {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

struct SentSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> native_image_png_with_encoding(
    std::span<const std::uint8_t> rgba, FrameSize frame, FrameOrigin origin, ImageRect rect,
    SentSize sent, NativeImageEncoding encoding);

// The resampler on its own (RGBA in, RGBA out; the size of src is sw x sh x 4), for tests.
[[nodiscard]] std::vector<std::uint8_t> resample(std::span<const std::uint8_t> src,
                                                 std::uint32_t sw, std::uint32_t sh,
                                                 std::uint32_t tw, std::uint32_t th,
                                                 NativeImageEncoding encoding);

}  // namespace kesu::device_link::native_image
