// The dispatch of control messages: replies, state changes and the work handed over.
#include <gtest/gtest.h>

#include "device-agent/run/dispatch.h"

namespace kesu::device_agent {
namespace {

using Server = protocol::ControlServerMessage;
using Client = protocol::ControlClientMessage;

class Dispatch : public testing::Test {
 protected:
  Dispatch() : runtime_(*base::async::Runtime::create({.worker_threads = 1})), run_(*runtime_) {
    run_.controls = AgentControls::create();
    run_.workers = std::make_unique<RunWorkers>();
    run_.workers->demand = capture::CaptureDemand::create(run_.workers->pacing);
    run_.workers->records->feed.emplace();
    auto [tx, rx] = base::async::unbounded_channel<QueuedAction>();
    run_.workers->actions.emplace(std::move(tx));
    run_.workers->actions_for_input.emplace(std::move(rx));
  }

  DispatchOutcome dispatch(std::string_view text) {
    auto message = Server::deserialize(text);
    EXPECT_TRUE(message) << text;
    return dispatch_control_message(run_, link_, std::move(*message));
  }
  std::string reply(std::string_view text) {
    auto outcome = dispatch(text);
    EXPECT_FALSE(outcome.end) << text;
    if (!outcome.reply) return "";
    return *protocol::encode_control_client_message(*outcome.reply);
  }

  std::unique_ptr<base::async::Runtime> runtime_;
  RunState run_;
  LinkState link_{true};
};

TEST_F(Dispatch, ImmediateReplies) {
  struct Case {
    const char* message;
    const char* reply;  // "" for none
  };
  const Case cases[] = {
      {R"({"type":"ping"})", R"({"type":"pong"})"},
      {R"({"type":"pause"})", R"({"type":"paused","paused":true})"},
      {R"({"type":"resume"})", R"({"type":"paused","paused":false})"},
      {R"({"type":"app_call","call":{"call_id":9,"tool":"fs__read","arguments":{}}})",
       R"({"type":"app_result","result":{"call_id":9,"ok":false,)"
       R"("content":{"error":"no_application_connected"}}})"},
      {R"({"type":"temporal_trigger","request_id":"nope"})",
       R"({"type":"temporal_failed","request_id":"nope","code":"trigger_failed"})"},
      {R"({"type":"temporal_read","request_id":"nope"})",
       R"({"type":"temporal_failed","request_id":"nope","code":"collection_missing"})"},
      {R"({"type":"temporal_cancel","request_id":"nope"})",
       R"({"type":"temporal_cancelled","request_id":"nope"})"},
      {R"({"type":"frames_release"})", ""},
      {R"({"type":"remote_projection","projection":{"projection_epoch":1,"server_seq":1,)"
       R"("task_id":"t\u0001","request_seq":1,"run_state":"r","request_stage":"s",)"
       R"("reasoning_characters_received":0,"turn_reasoning_characters_received":0,)"
       R"("output_truncated":false,"retry_attempt":0,"continuation_reason":"",)"
       R"("resolving_physical_action":false,"response":"","public_response_revision":0,)"
       R"("error":""}})",
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(reply(c.message), c.reply) << c.message;
  // The projection above holds a control character: dropped.
  EXPECT_FALSE(run_.workers->projection.sender.borrow());
}

TEST_F(Dispatch, AServiceResumeAnswersTheLocalPause) {
  run_.controls->set_pause_request(true, true);
  EXPECT_EQ(reply(R"({"type":"pause"})"), R"({"type":"paused","paused":true})");
  EXPECT_EQ(reply(R"({"type":"resume"})"), R"({"type":"paused","paused":true})");
  EXPECT_FALSE(run_.controls->remote_paused->load());
}

TEST_F(Dispatch, FramesHoldReleaseAndPace) {
  auto& pacing = run_.workers->pacing.state();
  EXPECT_EQ(reply(R"({"type":"frames_release"})"), "");
  EXPECT_FALSE(link_.frames_held.sender.borrow());
  EXPECT_FALSE(pacing.hold.load());
  EXPECT_EQ(reply(R"({"type":"frames_pace","min_interval_ms":1000})"), "");
  EXPECT_EQ(run_.workers->pace.sender.borrow(), 1000u);
  EXPECT_EQ(pacing.min_interval_ms.load(), 1000u);
  for (auto off : {R"({"type":"frames_pace","min_interval_ms":0})", R"({"type":"frames_pace"})"}) {
    EXPECT_EQ(reply(off), "");
    EXPECT_EQ(run_.workers->pace.sender.borrow(), std::nullopt) << off;
    EXPECT_EQ(pacing.min_interval_ms.load(), 0u) << off;
  }
  EXPECT_EQ(reply(R"({"type":"frames_hold"})"), "");
  EXPECT_TRUE(link_.frames_held.sender.borrow());
  EXPECT_TRUE(pacing.hold.load());
}

const char* kAction =
    R"({"type":"action","command":{"session_id":"s","fence":1,"command_id":"c1","sequence":2,)"
    R"("expected_source_id":"device:ab","client_clock_id":"k","expires_at_100ns":9,)"
    R"("action":{"type":"type_text","text":"hi"}}})";

TEST_F(Dispatch, ActionsWaitForTheInputWorkerWithTheirLinkEpoch) {
  run_.controls->mark_link_lost();
  run_.controls->mark_link_attached();
  auto outcome = dispatch(kAction);
  EXPECT_FALSE(outcome.end || outcome.reply);
  auto queued = run_.workers->actions_for_input->try_recv();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->link_epoch, 2u);
  EXPECT_EQ(queued->command.command_id, "c1");

  run_.workers->actions_for_input.reset();  // no input worker any more
  EXPECT_EQ(dispatch(kAction).end, "input_worker_closed");
  run_.options.transport_probe = true;
  EXPECT_EQ(dispatch(kAction).end, "probe_rejected_action");
}

TEST_F(Dispatch, TemporalCollections) {
  auto prepare = [](const char* id) {
    return std::string(R"({"type":"temporal_prepare","request":{"request_id":")") + id +
           R"(","source_id":"sck:1","dimensions":[8,6],"global_origin":[0,0],)"
           R"("rect":[0,0,4,4],"duration_ms":1000,"max_samples":2}})";
  };
  for (auto id : {"a", "b", "c", "d"})
    EXPECT_EQ(reply(prepare(id)),
              std::string(R"({"type":"temporal_prepared","request_id":")") + id + R"("})");
  EXPECT_EQ(reply(prepare("e")),
            R"({"type":"temporal_failed","request_id":"e","code":"invalid_collection"})");
  EXPECT_EQ(reply(prepare("a")),
            R"({"type":"temporal_failed","request_id":"a","code":"invalid_collection"})");
  EXPECT_EQ(reply(prepare("")),
            R"({"type":"temporal_failed","request_id":"","code":"invalid_collection"})");
  EXPECT_EQ(reply(R"({"type":"temporal_read","request_id":"a"})"), "");
  EXPECT_EQ(reply(R"({"type":"temporal_read","request_id":"a"})"),
            R"({"type":"temporal_failed","request_id":"a","code":"collection_missing"})");
  EXPECT_EQ(reply(R"({"type":"temporal_trigger","request_id":"b"})"),
            R"({"type":"temporal_triggered","request_id":"b"})");
  EXPECT_EQ(reply(R"({"type":"temporal_trigger","request_id":"b"})"),
            R"({"type":"temporal_failed","request_id":"b","code":"trigger_failed"})");
  EXPECT_EQ(reply(R"({"type":"temporal_cancel","request_id":"c"})"),
            R"({"type":"temporal_cancelled","request_id":"c"})");
  EXPECT_EQ(run_.workers->collections->size(), 3u);
  run_.workers->collections->finish_all("device_link_lost");
  EXPECT_EQ(run_.workers->collections->size(), 0u);
  // A request the capture refuses (a region outside the frame).
  EXPECT_EQ(reply(R"({"type":"temporal_prepare","request":{"request_id":"f","source_id":"sck:1",)"
                  R"("dimensions":[8,6],"global_origin":[0,0],"rect":[100,100,4,4],)"
                  R"("duration_ms":1000,"max_samples":2}})"),
            R"({"type":"temporal_failed","request_id":"f","code":"collection_rejected"})");
}

TEST_F(Dispatch, RemoteReconnectRequestsAreCheckedAndNeverWaitedFor) {
  const char* valid =
      R"({"type":"remote_reconnect_requested","session_id":"sess-1","peer_id":"p1",)"
      R"("reconnect_nonce":"0123456789abcdef"})";
  for (int i = 0; i < 10; ++i) EXPECT_EQ(reply(valid), "");
  EXPECT_EQ(reply(R"({"type":"remote_reconnect_requested","session_id":"s","peer_id":"p",)"
                  R"("reconnect_nonce":"short"})"),
            "");
  int queued = 0;
  while (run_.workers->reconnect_requests.receiver.try_recv()) ++queued;
  EXPECT_EQ(queued, 8);  // the channel holds eight; the rest were dropped
}

}  // namespace
}  // namespace kesu::device_agent
