// The frames-channel messages byte for byte, their time limits and the size limit on the wire.
#include "device-agent/frames/frame_messages.h"

#include <gtest/gtest.h>

#include "device-agent/frames/tests/lane_server.h"
#include "device-agent/link/frame_lane.h"

namespace kesu::device_agent::frames {
namespace {

using Message = FrameClientMessage;

const char* kIdentity =
    R"("identity":{"tenant_id":"t1","device_id":"d1","session_id":"s","source_id":"sck:1",)"
    R"("revision":3,"client_clock_id":"c","captured_at_unix_ms":10,"system_relative_100ns":20,)"
    R"("capture_discard_count":0})";
const char* kAround =
    R"("width":2,"height":1,"global_origin":[0,-4],"rgba_sha256":"ab",)"
    R"("native_window_observation":{"status":"unknown","reason":"not_transmitted"})";

SharedPacket packet(frame::FrameEncoding encoding) {
  frame::FramePacket p;
  p.identity = {"t1", "d1", "s", "sck:1", 3, "c", 10, 20, 0};
  p.width = 2;
  p.height = 1;
  p.global_origin = {0, -4};
  p.rgba_sha256 = "ab";
  p.encoding = std::move(encoding);
  return std::make_shared<const frame::FramePacket>(std::move(p));
}

std::string text(Message m) {
  auto t = serialize_frame_message(m);
  return t ? *t : "error: " + t.error();
}

TEST(FrameClientMessage, EveryVariantByteForByte) {
  const auto keyframe = packet({frame::FrameEncoding::Keyframe{"iVBO"}});
  const auto empty_delta = packet({frame::FrameEncoding::Delta{2, "cd", {}}});
  const auto delta = packet({frame::FrameEncoding::Delta{2, "cd", {{256, 0, 4, 1, "QUJD"}}}});
  frame::FramePayloadHeader h;
  h.sequence = 1;
  h.identity = keyframe->identity;
  h.width = 2;
  h.height = 1;
  h.global_origin = {0, -4};
  h.rgba_sha256 = "ab";
  h.encoding.value = frame::FramePayloadEncoding::Keyframe{{0, 3}};
  h.payload_len = 3;
  h.payload_sha256 = "ef";
  h.chunk_size = 65'536;
  h.chunk_count = 1;
  capture::CaptureUnavailable status{{"t1", "d1", "s", "c"}, 1280, 800, 0, -800, 99};

  const std::string frame_object = std::string("{") + kIdentity + "," + kAround;
  struct Case {
    Message message;
    std::string text;
  };
  const Case cases[] = {
      {{Message::CaptureUnavailable{status}},
       R"({"type":"capture_unavailable","status":{"identity":{"tenant_id":"t1","device_id":"d1",)"
       R"("session_id":"s","client_clock_id":"c"},"dimensions":[1280,800],"global_origin":[0,-800],)"
       R"("observed_100ns":99,"code":"wgc_unavailable"}})"},
      {{Message::Frame{keyframe}},
       R"({"type":"frame","frame":)" + frame_object +
           R"(,"encoding":{"type":"keyframe","png":"iVBO"}}})"},
      {{Message::Frame{empty_delta}},
       R"({"type":"frame","frame":)" + frame_object +
           R"(,"encoding":{"type":"delta","base_revision":2,"base_sha256":"cd","tiles":[]}}})"},
      {{Message::Frame{delta}},
       R"({"type":"frame","frame":)" + frame_object +
           R"(,"encoding":{"type":"delta","base_revision":2,"base_sha256":"cd","tiles":[)"
           R"({"x":256,"y":0,"width":4,"height":1,"png":"QUJD"}]}}})"},
      {{Message::FrameHeader{h}},
       std::string(R"({"type":"frame_header","header":{"sequence":1,)") + kIdentity + "," +
           kAround +
           R"(,"encoding":{"type":"keyframe","payload":{"offset":0,"len":3}},"payload_len":3,)"
           R"("payload_sha256":"ef","chunk_size":65536,"chunk_count":1}})"},
      {{Message::FrameTransferAborted{4}}, R"({"type":"frame_transfer_aborted","sequence":4})"},
      {{Message::LaneChunkCompleted{2, 4, 1, 4'294'967'295, 77}},
       R"({"type":"lane_chunk_completed","lane":2,"sequence":4,"index":1,"bytes":4294967295,)"
       R"("round_trip_micros":77})"},
      {{Message::FrameLaneReplaced{1, "lane_chunk_ack_timeout"}},
       R"({"type":"frame_lane_replaced","lane":1,"reason":"lane_chunk_ack_timeout"})"},
      {{Message::TemporalSample{"r1", 0, keyframe}},
       R"({"type":"temporal_sample","request_id":"r1","index":0,"frame":)" + frame_object +
           R"(,"encoding":{"type":"keyframe","png":"iVBO"}}})"},
      {{Message::TemporalEnd{{"r1", 2, 1, 2, 3, 4, 5, 6, "window_elapsed"}}},
       R"({"type":"temporal_end","metadata":{"request_id":"r1","sample_count":2,)"
       R"("requested_start_100ns":1,"requested_end_100ns":2,"eligible_frames":3,)"
       R"("unsampled_frames":4,"pre_window_frames":5,"wgc_pending_discards":6,)"
       R"("stop_reason":"window_elapsed"}})"},
      {{Message::FrameLaneReplaced{1, "\xff"}}, "error: frame_encode_failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.message), c.text);
}

TEST(FrameClientMessage, TheSendLimitGrowsWithTheText) {
  const std::pair<std::size_t, int> cases[] = {
      {0, 15},       {131'071, 15}, {131'072, 16},   {200'000, 24},
      {737'279, 89}, {737'280, 90}, {1'000'000, 90}, {50'331'648, 90},
  };
  for (auto [bytes, seconds] : cases) EXPECT_EQ(frame_send_limit(bytes).count(), seconds) << bytes;
}

// A message of the frames channel's whole limit goes out as one binary message; one byte more
// is refused before anything is sent.
TEST(SendFrameMessage, FortyEightMebibytesAndNotOneByteMore) {
  std::atomic<std::size_t> received{0};
  std::atomic<int> messages{0};
  testing::LaneServer server(testing::welcome_for_lanes(7, 1),
                             [&](testing::LaneServer::Session& s) {
                               while (auto m = s.read()) {
                                 if (m->binary) received = m->data.size();
                                 ++messages;
                               }
                             });
  auto rt = *base::async::Runtime::create({.worker_threads = 2});
  link::FrameLaneTarget target{
      server.endpoint(),
      true,
      std::make_shared<const device_link::SecretToken>(
          *device_link::SecretToken::create(std::string("tok"))),
      device_link::protocol::Hello::for_session({"t", "d", "sess", "c"},
                                                device_link::protocol::DeviceStartKind::user),
      7,
      1,
      1};
  auto channel = rt->block_on(link::connect_frame_lane(*rt, std::move(target)));
  ASSERT_TRUE(channel && *channel);
  const std::size_t around = text({Message::FrameLaneReplaced{1, ""}}).size();
  auto sized = [&](std::size_t total) {
    return Message{Message::FrameLaneReplaced{1, std::string(total - around, 'x')}};
  };
  auto send = [&](Message m) {
    return rt->block_on(
        [](link::DeviceChannel& ch,
           Message msg) -> asio::awaitable<std::expected<std::size_t, std::string>> {
          co_return co_await send_frame_message(ch, msg);
        }(**channel, std::move(m)));
  };
  auto refused = send(sized(kFrameMessageLimit + 1));
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, std::unexpected(std::string("frame_transport_limit")));
  auto sent = send(sized(kFrameMessageLimit));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, kFrameMessageLimit);
  for (int i = 0; i < 500 && messages.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(messages.load(), 1);
  EXPECT_EQ(received.load(), kFrameMessageLimit);
}

}  // namespace
}  // namespace kesu::device_agent::frames
