// Our PNG writer: 8-bit RGB or RGBA, no interlacing, only the IHDR, IDAT and IEND chunks.
//
// Every row is filtered adaptively (one of the five PNG filters per row, chosen by the minimum sum
// of absolute differences) and the filtered rows are deflated as one zlib stream into a single IDAT
// chunk, which is split only past the format's chunk limit of 2^31 - 1 bytes.
//
// At level 6 an image of more than 512 KiB of filtered rows (larger than a 256 x 256 tile) is cut
// into bands of about 256 KiB of rows that the calling thread and the shared worker pool filter
// and deflate at once: each band is raw deflate primed with the 32 KiB before it and ends on a
// byte boundary, and the bands follow one zlib header and end with the Adler-32 of the whole.
// The bands depend on the image size alone, so the bytes are the same whatever the number of
// threads. Smaller images, and every image of the fastest mode, are one stream deflated on the
// calling thread.
//
//   auto png = png::encode(rgba, width, height, png::ColorType::Rgba, png::Compression::Level6);
//   if (!png) log(png.error());   // the encoder's error text
//
// The deflate backend and the filter heuristic live together in png.cpp, so that both can be
// replaced by another encoder's (direct-mode images must match the service's bytes exactly).
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace kesu::device_link::png {

enum class ColorType : std::uint8_t { Rgb = 2, Rgba = 6 };

enum class Compression {
  Level6,   // frame keyframes and tiles: zlib level 6
  Fastest,  // direct-mode images: the backend's fastest mode
};

// The longest chunk data the format allows.
inline constexpr std::uint64_t kMaxChunkLength = 0x7fffffff;

// Encodes pixels (rows top to bottom, 3 or 4 bytes per pixel as the colour type says, no padding).
// Fails with a text when the size is empty, too large for the format, or does not match the bytes.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode(
    std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
    ColorType color, Compression compression);

// Encodes RGBA pixels as an RGB image, the same bytes as encode() of rgba_to_rgb(rgba) with
// ColorType::Rgb: each row leaves its alpha out as it is filtered, so that the image is never
// copied whole. The alpha bytes are not read; all_opaque() tells whether the image may go as RGB.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_rgba_as_rgb(
    std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
    Compression compression);

// True when every alpha byte of the RGBA pixels is 255.
[[nodiscard]] bool all_opaque(std::span<const std::uint8_t> rgba) noexcept;

// Keeps R, G and B of every pixel, in that order.
[[nodiscard]] std::vector<std::uint8_t> rgba_to_rgb(std::span<const std::uint8_t> rgba);

namespace detail {

// Knobs for tests and benchmarks.
struct Tuning {
  // Threads on one banded image, the caller's included (1: the calling thread alone); the
  // shared pool bounds it. Changes the speed, never the bytes.
  unsigned max_threads = std::numeric_limits<unsigned>::max();
  // A smaller IDAT limit, so that the split into several IDAT chunks can be tested.
  std::uint64_t max_idat_length = kMaxChunkLength;
  // The whole image as one stream on the calling thread, whatever its size: the benchmark's
  // measure of what banding costs on one thread (other bytes than encode()'s).
  bool whole_stream = false;
};

// How the pixels given are laid out: as the colour type says, or as RGBA for an RGB image.
enum class Layout { AsColorType, RgbaDroppingAlpha };

[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_tuned(
    std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
    ColorType color, Compression compression, const Tuning& tuning,
    Layout layout = Layout::AsColorType);

// The Adler-32 of data continuing from adler, as zlib's adler32_z() gives it, several times
// faster than zlib's scalar loop (it checksums the bands).
[[nodiscard]] std::uint32_t adler32(std::uint32_t adler,
                                    std::span<const std::uint8_t> data) noexcept;

}  // namespace detail

}  // namespace kesu::device_link::png
