// How an acknowledgement of the service completes the oldest frame, sample or report in flight.
#include "device-agent/frames/frame_worker.h"

#include <gtest/gtest.h>

namespace kesu::device_agent::frames {
namespace {

using State = InFlightFrame::State;
using Kind = AckOutcome::Kind;
using Server = device_link::protocol::FrameServerMessage;

InFlightFrame entry(State state, bool keyframe = false) {
  frame::FramePacket p;
  p.identity.source_id = "sck:1";
  p.identity.revision = 7;
  p.rgba_sha256 = std::string(64, 'a');
  InFlightFrame e;
  e.state = state;
  e.keyframe = keyframe;
  e.sequence_or_observation = state == State::capture_unavailable ? 500 : 1;
  if (state != State::capture_unavailable)
    e.frame = std::make_shared<const frame::FramePacket>(std::move(p));
  return e;
}

Server msg(std::string_view json) {
  auto m = Server::deserialize(json);
  EXPECT_TRUE(m) << json;
  return *m;
}

TEST(MatchAcknowledgement, EveryKindOfEntryAgainstEveryAnswer) {
  const std::string sha(64, 'a');
  const std::string accepted =
      R"({"type":"accepted","source_id":"sck:1","revision":7,"rgba_sha256":")" + sha + "\"}";
  const std::string other_sha =
      R"({"type":"accepted","source_id":"sck:1","revision":7,"rgba_sha256":")" +
      std::string(64, 'b') + "\"}";
  const std::string other_revision =
      R"({"type":"accepted","source_id":"sck:1","revision":8,"rgba_sha256":")" + sha + "\"}";
  const std::string keyframe = R"({"type":"keyframe_required"})";
  const std::string memory =
      R"({"type":"capacity_refused","code":"region_frame_memory_capacity_exceeded","message":""})";
  const std::string bounds =
      R"({"type":"capacity_refused","code":"frame_metadata_out_of_bounds","message":""})";
  const std::string other_code = R"({"type":"capacity_refused","code":"busy","message":""})";
  const std::string unavailable = R"({"type":"capture_unavailable_accepted","observed_100ns":500})";
  const std::string unavailable_other =
      R"({"type":"capture_unavailable_accepted","observed_100ns":501})";

  struct Case {
    InFlightFrame oldest;
    std::string answer;
    Kind kind;
    std::string code = {};
    bool recapture = false;
    bool drop_acknowledged = false;
  };
  const Case cases[] = {
      {entry(State::inline_frame), accepted, Kind::accepted},
      {entry(State::lane_transfer), accepted, Kind::accepted},
      {entry(State::inline_frame), other_sha, Kind::end, "invalid_frame_acknowledgement"},
      {entry(State::inline_frame), other_revision, Kind::end, "invalid_frame_acknowledgement"},
      {entry(State::inline_frame, false), keyframe, Kind::need_keyframe, "", true},
      {entry(State::lane_transfer, true), keyframe, Kind::need_keyframe, "", true},
      {entry(State::inline_frame, true), keyframe, Kind::end, "keyframe_rejected"},
      {entry(State::inline_frame), memory, Kind::need_keyframe},
      {entry(State::lane_transfer), bounds, Kind::need_keyframe},
      {entry(State::inline_frame), other_code, Kind::end, "invalid_frame_acknowledgement"},
      {entry(State::inline_frame), unavailable, Kind::end, "invalid_frame_acknowledgement"},
      {entry(State::temporal_sample), accepted, Kind::completed},
      {entry(State::temporal_sample), memory, Kind::completed},
      {entry(State::temporal_sample), bounds, Kind::end, "invalid_frame_acknowledgement"},
      {entry(State::temporal_sample), keyframe, Kind::end, "invalid_frame_acknowledgement"},
      {entry(State::temporal_sample), other_sha, Kind::end, "invalid_frame_acknowledgement"},
      {entry(State::capture_unavailable), unavailable, Kind::completed, "", false, true},
      {entry(State::capture_unavailable), unavailable_other, Kind::end,
       "invalid_capture_state_acknowledgement"},
      {entry(State::capture_unavailable), accepted, Kind::end,
       "invalid_capture_state_acknowledgement"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << i++ << ": " << c.answer);
    const auto out = match_acknowledgement(c.oldest, msg(c.answer));
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.code, c.code);
    EXPECT_EQ(out.recapture, c.recapture);
    EXPECT_EQ(out.drop_acknowledged, c.drop_acknowledged);
  }
}

}  // namespace
}  // namespace kesu::device_agent::frames
