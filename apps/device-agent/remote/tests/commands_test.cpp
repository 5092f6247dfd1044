// The peer's commands carried out by handle_remote_message on a session whose socket reaches the
// relay stand-in: the receipts in their order, the commands by tier with their answers and
// control messages, the stream switches, and release_pair_ticket.
#include "device-agent/remote/commands.h"

#include <gtest/gtest.h>

#include "device-agent/remote/tests/session_rig.h"

namespace kesu::device_agent::remote {
namespace {

using namespace testing;

// One session made by hand (no loop runs), on which the test hands messages over directly.
struct CommandSession {
  explicit CommandSession(std::size_t control_capacity = 16) : rig(control_capacity) {}
  SessionRig rig;
  std::unique_ptr<RemoteSession> session;

  void make(records::PeerTier tier = records::PeerTier::TaskDispatcher,
            std::string label = "My phone") {
    auto opened = rig.open();
    make_with(std::move(opened.cipher), tier, std::move(label), std::move(opened.socket));
  }
  void make_with(records::RemoteSessionCipher cipher, records::PeerTier tier, std::string label,
                 link::DeviceChannel socket) {
    session = std::make_unique<RemoteSession>(
        rig.context(), RemotePeerInfo{std::string(kSessionId), "phone-1", std::move(label), tier},
        std::move(socket), std::move(cipher), rig.group.second, rig.session_stop.second);
    session->attached = true;
    session->refresh_pause();
  }

  // Handles one message of the peer; whether every reply went out.
  bool handle(std::string_view json) {
    auto message = protocol::RemoteToDesktop::deserialize(json);
    EXPECT_TRUE(message) << json;
    auto run = [](RemoteSession* s, const protocol::RemoteToDesktop* m) -> asio::awaitable<bool> {
      co_return co_await handle_remote_message(*s, *m);
    };
    return rig.runtime->block_on(run(session.get(), &*message)).value_or(false);
  }
};

struct Commands : ::testing::Test, CommandSession {};

TEST_F(Commands, TaskReceiptsInTheOrderTheChecksRun) {
  struct Case {
    const char* what;
    records::PeerTier tier;
    std::string label;
    void (*setup)(SessionRig&);
    const char* reason;
  };
  const auto dispatcher = records::PeerTier::TaskDispatcher;
  const auto read_only = records::PeerTier::ReadOnlySupervisor;
  auto none = [](SessionRig&) {};
  const Case cases[] = {
      {"read-only, even stopped", read_only, "My phone",
       [](SessionRig& r) { r.controls->request_stop(); }, "read_only_supervisor"},
      {"stopped and paused", dispatcher, "My phone",
       [](SessionRig& r) {
         r.controls->set_pause_request(true, true);
         r.controls->request_stop();
       },
       "device_stopped"},
      {"paused locally and offline", dispatcher, "My phone",
       [](SessionRig& r) {
         r.controls->set_pause_request(true, true);
         r.controls->mark_link_lost();
       },
       "paused_locally"},
      {"a label the checks refuse", dispatcher, std::string(65, 'L'),
       [](SessionRig& r) { r.controls->mark_link_lost(); }, "invalid_task_payload"},
      {"paused remotely, link offline", dispatcher, "My phone",
       [](SessionRig& r) {
         r.controls->set_pause_request(false, true);
         r.controls->mark_link_lost();
       },
       "cloud_link_offline"},
      {"link back", dispatcher, "My phone",
       [](SessionRig& r) {
         r.controls->mark_link_lost();
         r.controls->mark_link_attached();
       },
       "submitted"},
      {"queue closed", dispatcher, "My phone", [](SessionRig& r) { r.control.second.close(); },
       "control_channel_busy"},
      {"plain", dispatcher, "My phone", none, "submitted"},
  };
  for (const auto& c : cases) {
    CommandSession t;
    t.make(c.tier, c.label);
    c.setup(t.rig);
    EXPECT_TRUE(t.handle(R"({"type":"task_submit","content":"open the mail"})")) << c.what;
    const bool accepted = std::string_view(c.reason) == "submitted";
    EXPECT_EQ(t.rig.receive(), std::string(R"({"type":"task_receipt","accepted":)") +
                                   (accepted ? "true" : "false") + R"(,"reason":")" + c.reason +
                                   R"("})")
        << c.what;
    const auto queued = t.rig.queued();
    if (accepted) {
      EXPECT_EQ(
          queued,
          std::vector<std::string>{
              R"({"type":"remote_task_submit","peer_id":"phone-1","peer_label":"My phone","content":"open the mail"})"})
          << c.what;
    } else {
      EXPECT_TRUE(queued.empty()) << c.what;
    }
  }
}

TEST(CommandQueue, AFullQueueIsBusyAndAPauseStillAnswers) {
  CommandSession t(1);
  t.make();
  ASSERT_TRUE(t.rig.control.first.try_send({protocol::ControlClientMessage::Paused{false}}));
  EXPECT_TRUE(t.handle(R"({"type":"task_submit","content":"x"})"));
  EXPECT_EQ(t.rig.receive(),
            R"({"type":"task_receipt","accepted":false,"reason":"control_channel_busy"})");
  // A pause waits up to 2 s for room for its "paused", then answers anyway.
  const auto start = Clock::now();
  EXPECT_TRUE(t.handle(R"({"type":"pause"})"));
  EXPECT_GE(Clock::now() - start, 2s);
  EXPECT_EQ(t.rig.receive(), projection(1, "paused", "已暂停 AI", false, true));
  EXPECT_TRUE(t.rig.controls->remote_paused->load());
}

TEST_F(Commands, PauseResumeAndStopByTier) {
  struct Step {
    const char* message;
    std::string answer;
    std::vector<std::string> queued;
  };
  struct Case {
    const char* what;
    records::PeerTier tier;
    bool paused_locally;
    std::vector<Step> steps;
    bool remote_paused_after;
  };
  const std::string paused = R"({"type":"paused","paused":true})";
  const std::string stop =
      R"({"type":"remote_stop","peer_id":"phone-1","reason":"remote_emergency_stop"})";
  const Case cases[] = {
      {"dispatcher pauses and resumes",
       records::PeerTier::TaskDispatcher,
       false,
       {{R"({"type":"pause"})", projection(1, "paused", "已暂停 AI", false, true), {paused}},
        {R"({"type":"resume"})", projection(2, "ready", "已恢复就绪"), {}}},
       false},
      {"read-only stops and cannot resume",
       records::PeerTier::ReadOnlySupervisor,
       false,
       {{R"({"type":"stop"})",
         projection(1, "stopped", "已触发远程紧急停止", false, true),
         {stop, paused}},
        {R"({"type":"resume"})",
         projection(2, "paused", "只读监控权限无法远程恢复", false, true),
         {}}},
       true},
      {"read-only may pause",
       records::PeerTier::ReadOnlySupervisor,
       false,
       {{R"({"type":"pause"})", projection(1, "paused", "已暂停 AI", false, true), {paused}}},
       true},
      {"a resume under a local pause lifts only the remote one",
       records::PeerTier::TaskDispatcher,
       true,
       {{R"({"type":"stop"})",
         projection(1, "stopped", "已触发远程紧急停止", true, true),
         {stop, paused}},
        {R"({"type":"resume"})",
         projection(2, "paused", "本机物理暂停优先，请在电脑端恢复", true, false),
         {}}},
       false},
  };
  for (const auto& c : cases) {
    CommandSession t;
    t.make(c.tier);
    if (c.paused_locally) t.rig.controls->set_pause_request(true, true);
    for (const auto& step : c.steps) {
      EXPECT_TRUE(t.handle(step.message)) << c.what;
      EXPECT_EQ(t.rig.receive(), step.answer) << c.what << ": " << step.message;
      EXPECT_EQ(t.rig.queued(), step.queued) << c.what << ": " << step.message;
    }
    EXPECT_EQ(t.rig.controls->remote_paused->load(), c.remote_paused_after) << c.what;
    EXPECT_EQ(t.rig.controls->local_paused->load(), c.paused_locally) << c.what;
  }
}

TEST_F(Commands, PingAndHello) {
  make();
  EXPECT_TRUE(handle(R"({"type":"ping","ts_ms":1234})"));
  EXPECT_EQ(rig.receive(), R"({"type":"pong","ts_ms":1234})");
  EXPECT_TRUE(
      handle(R"({"type":"hello","peer_id":"phone-1","peer_label":"x","peer_pubkey_b64":"k"})"));
  EXPECT_EQ(rig.receive(200ms), "");
}

TEST_F(Commands, AReplyThatCannotGoOutLeavesTheCommandsEffect) {
  auto opened = rig.open();
  // A cipher whose sequence numbers are used up cannot seal the answer.
  make_with(
      records::RemoteSessionCipher::for_testing_from_keys(
          {'s'}, base::SecretBytes::from(std::string(32, 'a')),
          base::SecretBytes::from(std::string(32, 'b')), records::RemoteRole::Desktop, UINT64_MAX),
      records::PeerTier::TaskDispatcher, "My phone", std::move(opened.socket));
  EXPECT_FALSE(handle(R"({"type":"pause"})"));
  EXPECT_TRUE(rig.controls->remote_paused->load());
  EXPECT_EQ(rig.queued(), std::vector<std::string>{R"({"type":"paused","paused":true})"});
  EXPECT_FALSE(handle(R"({"type":"ping","ts_ms":1})"));
  EXPECT_TRUE(handle(R"({"type":"request_frame"})"));  // nothing to answer
}

TEST_F(Commands, StreamSwitchesAndFrameRequests) {
  make();
  // Registered: the session streams.
  EXPECT_TRUE(rig.capture_active());
  EXPECT_TRUE(handle(R"({"type":"set_stream","frames":false})"));
  EXPECT_FALSE(session->stream_wanted);
  EXPECT_TRUE(rig.streaming_sessions_empty());
  EXPECT_FALSE(rig.capture_active());
  // A request while the stream is off asks for nothing.
  EXPECT_TRUE(handle(R"({"type":"request_frame"})"));
  EXPECT_FALSE(session->frames.requested());
  // While paused, switching the stream on only records the wish.
  rig.controls->set_pause_request(false, true);
  EXPECT_TRUE(handle(R"({"type":"set_stream","frames":true})"));
  EXPECT_TRUE(session->stream_wanted);
  EXPECT_TRUE(rig.streaming_sessions_empty());
  EXPECT_FALSE(session->frames.requested());
  rig.controls->set_pause_request(false, false);
  EXPECT_TRUE(handle(R"({"type":"set_stream","frames":true})"));
  EXPECT_FALSE(rig.streaming_sessions_empty());
  EXPECT_TRUE(rig.capture_active());
  EXPECT_TRUE(session->frames.requested());
  EXPECT_EQ(rig.receive(200ms), "");  // none of these is answered
}

TEST(SessionStreaming, TheCaptureFollowsTheSetOfStreamingSessions) {
  SessionRig rig;
  std::optional<RemoteSessionGuard> a, b;
  a.emplace(rig.status, rig.demand, records::ActiveRemotePeer{.session_id = "a", .peer_id = "p"});
  b.emplace(rig.status, rig.demand, records::ActiveRemotePeer{.session_id = "b", .peer_id = "q"});
  EXPECT_EQ(rig.peers().size(), 2u);
  set_session_streaming(*a, false);
  EXPECT_TRUE(rig.capture_active());  // b still streams
  b.reset();
  EXPECT_FALSE(rig.capture_active());
  EXPECT_EQ(rig.relay_state(), "connected");  // a is still there
  set_session_streaming(*a, true);
  EXPECT_TRUE(rig.capture_active());
  a.reset();
  EXPECT_FALSE(rig.capture_active());
  EXPECT_TRUE(rig.peers().empty());
  EXPECT_EQ(rig.relay_state(), "ready");  // installed and enabled
  rig.status->lock().reset_status_installed(false, 0);
  RemoteSessionGuard c(rig.status, rig.demand, {.session_id = "c", .peer_id = "r"});
  EXPECT_EQ(rig.relay_state(), "connected");
}

TEST(SessionStreaming, ReleasingADisabledSessionLeavesIdleInTheFile) {
  SessionRig rig;
  rig.status->lock().reset_status_installed(/*enabled=*/false, 3);
  { RemoteSessionGuard guard(rig.status, rig.demand, {.session_id = "a", .peer_id = "p"}); }
  rig.status->flush();
  const auto text = kesu::testing::read_bytes(rig.profile / kRemoteStatusFile);
  EXPECT_NE(text.find(R"("connected_peers":[],)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("relay_state":"idle")"), std::string::npos) << text;
}

TEST(ReleasePairTicket, OnlyTheTicketsOwnSession) {
  SessionRig rig;
  const auto ticket = rig.profile / kRemoteTicketFile;
  std::ofstream(ticket) << "t";
  rig.status->lock().ticket_session() = "pair-1";
  release_pair_ticket(*rig.status, rig.profile, "pair-2");
  EXPECT_TRUE(fs::exists(ticket));
  EXPECT_EQ(rig.status->lock().ticket_session(), "pair-1");
  release_pair_ticket(*rig.status, rig.profile, "pair-1");
  EXPECT_FALSE(fs::exists(ticket));
  EXPECT_FALSE(rig.status->lock().ticket_session());
}

}  // namespace
}  // namespace kesu::device_agent::remote
