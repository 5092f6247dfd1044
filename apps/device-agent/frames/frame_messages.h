// What the agent writes on the frames channel (/v1/device/frames): frames, frame headers,
// capture-unavailable reports, lane reports and temporal samples, each one compact JSON object
// whose first key is "type", sent as one binary WebSocket message.
//
//   FrameClientMessage m{FrameClientMessage::Frame{packet}};
//   auto sent = co_await send_frame_message(channel, m);
//   if (!sent) return end(sent.error());   // "frame_encode_failed", "frame_transport_limit",
//                                          // "frames_disconnected"
//   wire_bytes = *sent;                    // the length of the JSON text
//
// A message is written in one pass into one growing buffer (a keyframe's Base64 PNG is appended
// in place), and that buffer is the WebSocket payload. The time limit grows with the size: one
// second per 8,192 bytes, at least 15 and at most 90.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "device-agent/capture/capture_state.h"
#include "device-agent/link/device_channel.h"
#include "device-link/device_link.h"
#include "device-link/frames/frame.h"

namespace kesu::device_agent::frames {

namespace asio = base::async::asio;
namespace frame = device_link::frame;

inline constexpr std::size_t kFrameMessageLimit = 50'331'648;

// The closing facts of a temporal collection.
struct TemporalEndMetadata {
  std::string request_id;
  std::uint64_t sample_count = 0;
  std::uint64_t requested_start_100ns = 0;
  std::uint64_t requested_end_100ns = 0;
  std::uint64_t eligible_frames = 0;
  std::uint64_t unsampled_frames = 0;
  std::uint64_t pre_window_frames = 0;
  std::uint64_t wgc_pending_discards = 0;
  std::string stop_reason;
};

// Packets are shared: the message and the in-flight entry that may send it again hold the same
// images.
using SharedPacket = std::shared_ptr<const frame::FramePacket>;

struct FrameClientMessage {
  struct CaptureUnavailable {
    capture::CaptureUnavailable status;  // written with "code":"wgc_unavailable"
  };
  struct Frame {
    SharedPacket packet;
  };
  struct FrameHeader {
    frame::FramePayloadHeader header;
  };
  struct FrameTransferAborted {
    std::uint64_t sequence = 0;
  };
  struct LaneChunkCompleted {
    std::uint16_t lane = 0;
    std::uint64_t sequence = 0;
    std::uint32_t index = 0;
    std::uint32_t bytes = 0;
    std::uint64_t round_trip_micros = 0;
  };
  struct FrameLaneReplaced {
    std::uint16_t lane = 0;
    std::string reason;
  };
  struct TemporalSample {
    std::string request_id;
    std::uint64_t index = 0;
    SharedPacket packet;
  };
  struct TemporalEnd {
    TemporalEndMetadata metadata;
  };
  using Kind = std::variant<CaptureUnavailable, Frame, FrameHeader, FrameTransferAborted,
                            LaneChunkCompleted, FrameLaneReplaced, TemporalSample, TemporalEnd>;
  Kind kind;
};

// The message's JSON text; "frame_encode_failed" when a text is not UTF-8.
[[nodiscard]] std::expected<std::string, std::string> serialize_frame_message(
    const FrameClientMessage& message);

// The send limit of a text of `bytes` bytes: bytes / 8192 seconds, within 15 and 90.
[[nodiscard]] std::chrono::seconds frame_send_limit(std::size_t bytes);

// Serialises and sends the message; the text's length, or "frame_encode_failed",
// "frame_transport_limit" (over 50,331,648 bytes; nothing sent) or "frames_disconnected" (the
// send failed or took longer than its limit).
[[nodiscard]] asio::awaitable<std::expected<std::size_t, std::string>> send_frame_message(
    link::DeviceChannel& channel, const FrameClientMessage& message);

}  // namespace kesu::device_agent::frames
