#include "device-agent/frames/frame_messages.h"

#include <algorithm>
#include <type_traits>

#include "base/json/writer.h"
#include "device-link/protocol/frame_metadata.h"
#include "net/deadline.h"

namespace kesu::device_agent::frames {
namespace {

namespace json = base::json;
namespace protocol = device_link::protocol;
using Message = FrameClientMessage;

constexpr std::size_t kInitialCapacity = 128;

void write_type(json::Writer& w, std::string_view type) {
  w.key("type");
  w.value_string(type);
}
void write_u64(json::Writer& w, std::string_view key, std::uint64_t value) {
  w.key(key);
  w.value_u64(value);
}
void write_string(json::Writer& w, std::string_view key, std::string_view value) {
  w.key(key);
  w.value_string(value);
}

void write_status(json::Writer& w, const capture::CaptureUnavailable& s) {
  w.key("status");
  w.begin_object();
  w.key("identity");
  w.begin_object();
  write_string(w, "tenant_id", s.identity.tenant_id);
  write_string(w, "device_id", s.identity.device_id);
  write_string(w, "session_id", s.identity.session_id);
  write_string(w, "client_clock_id", s.identity.client_clock_id);
  w.end_object();
  protocol::write_dimensions_entry(w, s.width, s.height);
  json::write_member(w, "global_origin", frame::GlobalPoint{s.origin_x, s.origin_y});
  write_u64(w, "observed_100ns", s.observed_100ns);
  write_string(w, "code", "wgc_unavailable");
  w.end_object();
}

void write_temporal_end(json::Writer& w, const TemporalEndMetadata& m) {
  w.key("metadata");
  w.begin_object();
  write_string(w, "request_id", m.request_id);
  write_u64(w, "sample_count", m.sample_count);
  write_u64(w, "requested_start_100ns", m.requested_start_100ns);
  write_u64(w, "requested_end_100ns", m.requested_end_100ns);
  write_u64(w, "eligible_frames", m.eligible_frames);
  write_u64(w, "unsampled_frames", m.unsampled_frames);
  write_u64(w, "pre_window_frames", m.pre_window_frames);
  write_u64(w, "wgc_pending_discards", m.wgc_pending_discards);
  write_string(w, "stop_reason", m.stop_reason);
  w.end_object();
}

}  // namespace

std::expected<std::string, std::string> serialize_frame_message(const FrameClientMessage& message) {
  json::Writer w;
  w.reserve(kInitialCapacity);
  w.begin_object();
  std::visit(
      [&]<class M>(const M& m) {
        if constexpr (std::is_same_v<M, Message::CaptureUnavailable>) {
          write_type(w, "capture_unavailable");
          write_status(w, m.status);
        } else if constexpr (std::is_same_v<M, Message::Frame>) {
          write_type(w, "frame");
          protocol::write_frame_entry(w, *m.packet);
        } else if constexpr (std::is_same_v<M, Message::FrameHeader>) {
          write_type(w, "frame_header");
          json::write_member(w, "header", m.header);
        } else if constexpr (std::is_same_v<M, Message::FrameTransferAborted>) {
          write_type(w, "frame_transfer_aborted");
          write_u64(w, "sequence", m.sequence);
        } else if constexpr (std::is_same_v<M, Message::LaneChunkCompleted>) {
          write_type(w, "lane_chunk_completed");
          write_u64(w, "lane", m.lane);
          write_u64(w, "sequence", m.sequence);
          write_u64(w, "index", m.index);
          write_u64(w, "bytes", m.bytes);
          write_u64(w, "round_trip_micros", m.round_trip_micros);
        } else if constexpr (std::is_same_v<M, Message::FrameLaneReplaced>) {
          write_type(w, "frame_lane_replaced");
          write_u64(w, "lane", m.lane);
          write_string(w, "reason", m.reason);
        } else if constexpr (std::is_same_v<M, Message::TemporalSample>) {
          write_type(w, "temporal_sample");
          write_string(w, "request_id", m.request_id);
          write_u64(w, "index", m.index);
          protocol::write_frame_entry(w, *m.packet);
        } else {
          static_assert(std::is_same_v<M, Message::TemporalEnd>);
          write_type(w, "temporal_end");
          write_temporal_end(w, m.metadata);
        }
      },
      message.kind);
  w.end_object();
  auto text = w.take();
  if (!text) return std::unexpected(std::string("frame_encode_failed"));
  return std::move(*text);
}

std::chrono::seconds frame_send_limit(std::size_t bytes) {
  return std::chrono::seconds(std::clamp<std::size_t>(bytes / 8192, 15, 90));
}

asio::awaitable<std::expected<std::size_t, std::string>> send_frame_message(
    link::DeviceChannel& channel, const FrameClientMessage& message) {
  using Result = std::expected<std::size_t, std::string>;
  auto text = serialize_frame_message(message);
  if (!text) co_return Result(std::unexpect, std::move(text.error()));
  const std::size_t length = text->size();
  if (length > kFrameMessageLimit) co_return Result(std::unexpect, "frame_transport_limit");
  const auto deadline = proxy::deadline_after(frame_send_limit(length));
  auto sent = co_await proxy::within(deadline, channel.write_binary(std::move(*text)));
  if (!sent || !*sent) co_return Result(std::unexpect, "frames_disconnected");
  co_return length;
}

}  // namespace kesu::device_agent::frames
