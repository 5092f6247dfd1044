// Baseline JPEG encoder for the frames shown to a paired mobile device.
//
// `encode_rgba_jpeg` turns an RGBA buffer (rows top to bottom, alpha ignored) into a baseline
// sequential JFIF file with the standard quantisation and Huffman tables scaled by `quality`,
// and 4:2:0 (`subsample`) or 4:4:4 chroma. Large images are cut into horizontal stripes that
// are encoded on short-lived worker threads and joined with restart markers; the bytes never
// depend on the number of threads or on the instruction set used.
//
//   auto jpg = kesu::device_link::jpeg::encode_rgba_jpeg(rgba, 1920, 1080, 72, true);
//   if (!jpg) log(jpg.error());
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kesu::device_link::jpeg {

inline constexpr std::string_view kDimensionsOutOfRange =
    "JPEG dimensions out of baseline range 1..=65535";
inline constexpr std::string_view kLengthMismatch = "JPEG RGBA length does not match dimensions";

namespace detail {

// Knobs for tests and benchmarks only: they change the speed, never the bytes.
struct Tuning {
  unsigned max_workers = 16;  // upper bound on worker threads (1: everything on the calling thread)
  bool allow_simd = true;     // false: the portable scalar kernels even where AVX2 is available
  // Called before each stripe of a striped image, on the thread that encodes it (tests use it
  // to make a worker fail).
  void (*before_stripe)(std::uint32_t stripe) = nullptr;
};

}  // namespace detail

// quality: 0 counts as 1, anything above 100 as 100. The error is one of the texts above.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_rgba_jpeg(
    std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
    std::uint8_t quality, bool subsample);

// The same encoder keeping its working memory (scratch rows, the output buffer) from one image
// to the next, for a caller that encodes frame after frame: no allocation, zero-filling or page
// faults once the buffers fit. One thread at a time.
//
//   jpeg::Encoder encoder;
//   auto jpg = encoder.encode(rgba, 1280, 720, 72, true);  // valid until the next encode
class Encoder {
 public:
  Encoder();
  ~Encoder();
  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;

  // The bytes of encode_rgba_jpeg; the span stays valid until the next call or destruction.
  [[nodiscard]] std::expected<std::span<const std::uint8_t>, std::string> encode(
      std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
      std::uint8_t quality, bool subsample, const detail::Tuning& tuning = {});

 private:
  struct Memory;
  std::unique_ptr<Memory> memory_;
};

namespace detail {

[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_rgba_jpeg_tuned(
    std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
    std::uint8_t quality, bool subsample, const Tuning& tuning);

// True when this machine runs the AVX2 kernels (when allowed).
[[nodiscard]] bool simd_available();

}  // namespace detail

}  // namespace kesu::device_link::jpeg
