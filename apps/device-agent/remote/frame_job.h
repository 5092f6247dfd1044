// The JPEG frames a paired mobile device watches: a capture sample becomes one "frame_jpeg"
// message, scaled down to at most 1280 pixels wide by area averaging, JPEG quality 72 with 4:2:0
// chroma (45 when the Base64 text would pass 1,500,000 characters), as standard Base64.
//
//   auto frame = co_await runtime.spawn_blocking([sample] { return encode_remote_frame(sample); })
//                    .join();
//   // "frame_dimensions_overflow", "frame_rgba_invalid", "jpeg_encode_failed",
//   // "jpeg_frame_too_large": no frame is sent
//
// The capture's pixel buffer is shared and read-only: a sample that needs no scaling is encoded
// straight from it, a wider one is scaled into a buffer of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "device-agent/capture/capture_state.h"
#include "device-link/protocol/remote_messages.h"
#include "ui/capture/capture_types.h"

namespace kesu::device_agent::remote {

inline constexpr std::uint32_t kMaxRemoteFrameWidth = 1280;
inline constexpr std::uint8_t kRemoteJpegQuality = 72;
inline constexpr std::uint8_t kRemoteJpegFallbackQuality = 45;
inline constexpr std::size_t kMaxRemoteJpegB64 = 1'500'000;

// A capture frame as remote control takes it.
struct RemoteFrameSample {
  ui::capture_types::SharedBytes pixels;  // RGBA rows top to bottom, shared with the capture
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t revision = 0;        // 0 when the capture has none
  std::uint64_t captured_at_ms = 0;  // Unix milliseconds
};

// The newest capture of the capture status watch as a sample: none without one or when it
// carries no pixels; a capture without a revision gives 0, one without a capture time the wall
// clock now. The watch's report of an unavailable source is not looked at (it stays after frames
// resume).
[[nodiscard]] std::optional<RemoteFrameSample> current_remote_frame(
    const capture::LatestCaptureState& state);

[[nodiscard]] std::expected<device_link::protocol::DesktopToRemote::FrameJpeg, std::string>
encode_remote_frame(const RemoteFrameSample& sample);
[[nodiscard]] std::expected<device_link::protocol::DesktopToRemote::FrameJpeg, std::string>
encode_remote_frame(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                    std::uint64_t revision, std::uint64_t captured_at_ms);

// The size a frame is sent at: 1280 × max(1, floor(height × 1280 / width)) for a wider one, else
// unchanged.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> remote_frame_size(std::uint32_t width,
                                                                        std::uint32_t height);

// Area averaging of a frame down to a size no larger in either direction: every output pixel is
// the integer mean of the red, green and blue of the source block it covers, alpha 255. Empty
// when a size is 0 or larger than the source's, or rgba is not width × height × 4 bytes.
[[nodiscard]] std::vector<std::uint8_t> downscale_rgba_area(std::span<const std::uint8_t> rgba,
                                                            std::uint32_t width,
                                                            std::uint32_t height,
                                                            std::uint32_t out_width,
                                                            std::uint32_t out_height);

namespace detail {
// The averaging written as the rule states it, one output pixel at a time (the tests' oracle).
[[nodiscard]] std::vector<std::uint8_t> downscale_rgba_area_reference(
    std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
    std::uint32_t out_width, std::uint32_t out_height);
}  // namespace detail

}  // namespace kesu::device_agent::remote
