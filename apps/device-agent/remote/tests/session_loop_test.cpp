// The session loop against the relay stand-in: the registration and the first projection, the
// relay's notices, Close codes and masked frames, the peer's messages that do not open or do not
// validate, the ends and what the peer is told, pause changes, frames and projections with their
// pacing, the probe after a network change, and the registration's release when the session is
// cancelled at each of its waits.
#include "device-agent/remote/session_loop.h"

#include <gtest/gtest.h>

#include "device-agent/remote/tests/session_rig.h"

namespace kesu::device_agent::remote {
namespace {

using namespace testing;

struct Loop : ::testing::Test {
  SessionRig rig;

  void start_and_greet() {
    rig.start();
    ASSERT_EQ(rig.receive(), kFirstProjection);
  }
  // The first frame goes out at once when a capture is there; reading it keeps it out of the way.
  void start_with_frame() {
    rig.publish_frame(1);
    start_and_greet();
    ASSERT_TRUE(rig.receive().starts_with(R"({"type":"frame_jpeg","revision":1,)"));
  }
};

TEST_F(Loop, RegisteredWithTheFirstProjection) {
  {
    auto locked = rig.status->lock();
    locked.status().pending_sas = records::PendingSasRequest{.session_id = "other"};
  }
  start_and_greet();
  const auto peers = rig.peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].session_id, kSessionId);
  EXPECT_EQ(peers[0].peer_id, "phone-1");
  EXPECT_EQ(peers[0].peer_label, "My phone");
  EXPECT_EQ(rig.relay_state(), "connected");
  EXPECT_FALSE(rig.status->lock().status().pending_sas);
  EXPECT_TRUE(rig.capture_active());
  rig.status->flush();
  const auto file = kesu::testing::read_bytes(rig.profile / kRemoteStatusFile);
  EXPECT_NE(file.find(R"("relay_state":"connected")"), std::string::npos) << file;
}

TEST_F(Loop, AFirstProjectionThatCannotGoOutLeavesNoTrace) {
  auto opened = rig.open();
  rig.start_with(
      {.session_id = std::string(kSessionId), .peer_id = "phone-1", .peer_label = "L"},
      std::move(opened.socket),
      records::RemoteSessionCipher::for_testing_from_keys(
          {'s'}, base::SecretBytes::from(std::string(32, 'a')),
          base::SecretBytes::from(std::string(32, 'b')), records::RemoteRole::Desktop, UINT64_MAX));
  ASSERT_TRUE(rig.ended_within(5s));
  EXPECT_TRUE(rig.peers().empty());
  EXPECT_FALSE(rig.capture_active());
  EXPECT_EQ(rig.relay_state(), "ready");
  EXPECT_EQ(rig.receive(500ms), "<ended>");  // dropped without a word
}

TEST_F(Loop, CloseCodes) {
  struct Case {
    std::uint16_t code;  // 0: a Close without a code
    bool reconnects;
  };
  const Case cases[] = {{1001, true},  {1012, true},  {1013, true},
                        {1000, false}, {4000, false}, {0, false}};
  for (const auto& c : cases) {
    SessionRig r;
    r.start();
    ASSERT_EQ(r.receive(), kFirstProjection) << c.code;
    r.desktop->close(c.code);
    if (c.reconnects) {
      auto again = r.relay.accept(5s);
      ASSERT_TRUE(again) << c.code;
      EXPECT_EQ(r.receive_on(again), projection(2, "ready", "电脑端Tavren已就绪")) << c.code;
      EXPECT_FALSE(r.session.is_finished()) << c.code;
      EXPECT_EQ(r.peers().size(), 1u) << c.code;
    } else {
      EXPECT_TRUE(r.ended_within(5s)) << c.code;
      const auto after = r.receive();  // the close handshake's end, no revoked before it
      EXPECT_TRUE(after == "<closed>" || after == "<ended>") << c.code << " " << after;
      EXPECT_TRUE(r.peers().empty()) << c.code;
      EXPECT_EQ(r.relay.attempts().size(), 1u) << c.code;
    }
  }
}

TEST_F(Loop, AMaskedFrameOrALostSocketBringsANewSocket) {
  start_and_greet();
  rig.desktop->masked_frame();
  // The agent fails the connection with a Close (1002) and waits for the relay to end it.
  EXPECT_EQ(rig.receive(), "<closed>");
  auto second = rig.relay.accept(5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(rig.receive_on(second), projection(2, "ready", "电脑端Tavren已就绪"));
  second->drop();
  auto third = rig.relay.accept(5s);
  ASSERT_TRUE(third);
  EXPECT_EQ(rig.receive_on(third), projection(3, "ready", "电脑端Tavren已就绪"));
  // The cipher carries on: the peer's next message still opens.
  rig.desktop = third;
  rig.send(R"({"type":"ping","ts_ms":7})");
  EXPECT_EQ(rig.receive(), R"({"type":"pong","ts_ms":7})");
}

TEST_F(Loop, AFinalRefusalOfTheNewSocketEndsTheSession) {
  start_and_greet();
  rig.relay.refuse({{503, std::nullopt}, {404, "application/json"}});
  rig.desktop->close(1001);
  ASSERT_TRUE(rig.ended_within(5s));
  EXPECT_EQ(rig.relay.attempts().size(), 3u);
  EXPECT_TRUE(rig.peers().empty());
}

TEST_F(Loop, DetachedNothingIsSentUntilTheReattach) {
  start_with_frame();
  rig.desktop->send_text(R"({"type":"mobile_detached"})");
  // The session reads the detach on its own thread: on a loaded machine that can take a while.
  const auto until = Clock::now() + 10s;
  while (!rig.streaming_sessions_empty() && Clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(rig.streaming_sessions_empty());
  rig.projections.first.send_replace(protocol::RemoteProjectionSnapshot{.run_state = "generating"});
  rig.publish_frame(2);
  rig.controls->set_pause_request(true, true);
  rig.controls->set_pause_request(true, false);
  rig.desktop->send_text(R"({"type":"something_else"})");
  EXPECT_EQ(rig.receive(1500ms), "");
  rig.desktop->send_text(R"({"type":"mobile_reattached"})");
  EXPECT_EQ(rig.receive(), projection(2, "generating", "正在思考"));
  EXPECT_TRUE(rig.receive().starts_with(R"({"type":"frame_jpeg","revision":2,)"));
  EXPECT_FALSE(rig.streaming_sessions_empty());
}

TEST_F(Loop, AReconnectedDetachedSessionSendsNoProjection) {
  start_and_greet();
  rig.desktop->send_text(R"({"type":"mobile_detached"})");
  std::this_thread::sleep_for(100ms);
  rig.desktop->close(1001);
  auto again = rig.relay.accept(5s);
  ASSERT_TRUE(again);
  EXPECT_EQ(rig.receive_on(again, 1s), "");
  again->send_text(R"({"type":"mobile_reattached"})");
  EXPECT_EQ(rig.receive_on(again), projection(2, "ready", "电脑端Tavren已就绪"));
}

TEST_F(Loop, EndsAndWhatThePeerIsTold) {
  struct Case {
    const char* what;
    void (*end)(SessionRig&);
    const char* reason;  // none: ends without a word
  };
  const Case cases[] = {
      {"agent stop", [](SessionRig& r) { r.controls->request_stop(); }, "local_emergency_stop"},
      {"group without a reason", [](SessionRig& r) { r.group.first.send_replace(std::nullopt); },
       "revoked_by_desktop"},
      {"group reason", [](SessionRig& r) { r.group.first.send_replace("plugin_uninstalled"); },
       "plugin_uninstalled"},
      {"session stop without a reason",
       [](SessionRig& r) { r.session_stop.first.send_replace(std::nullopt); }, "peer_revoked"},
      {"session stop reason",
       [](SessionRig& r) { r.session_stop.first.send_replace("superseded_by_reconnect"); },
       "superseded_by_reconnect"},
      {"a binary message that does not open",
       [](SessionRig& r) { r.desktop->send_binary("VAXOREM1 but nothing sealed"); },
       "invalid_encrypted_frame"},
  };
  for (const auto& c : cases) {
    SessionRig r;
    r.start();
    ASSERT_EQ(r.receive(), kFirstProjection) << c.what;
    c.end(r);
    EXPECT_EQ(r.receive(), std::string(R"({"type":"revoked","reason":")") + c.reason + R"("})")
        << c.what;
    EXPECT_EQ(r.receive(), "<closed>") << c.what;
    EXPECT_TRUE(r.ended_within(5s)) << c.what;
    EXPECT_TRUE(r.peers().empty()) << c.what;
    EXPECT_FALSE(r.capture_active()) << c.what;
  }
}

TEST_F(Loop, AReasonHeldAtTheStartEndsTheSessionAfterItsFirstProjection) {
  rig.group.first.send_replace("remote_disabled");
  start_and_greet();
  EXPECT_EQ(rig.receive(), R"({"type":"revoked","reason":"remote_disabled"})");
  EXPECT_EQ(rig.receive_end(), "<closed>");
  EXPECT_TRUE(rig.ended_within(5s));
}

TEST_F(Loop, MessagesThatDoNotValidateAreDroppedAndTheSessionGoesOn) {
  start_and_greet();
  rig.send(R"({"type":"hello","peer_id":"bad id","peer_label":"x","peer_pubkey_b64":"k"})");
  rig.send(R"({"type":"ping","ts_ms":1234})");
  EXPECT_EQ(rig.receive(), R"({"type":"pong","ts_ms":1234})");
  rig.send(R"({"type":"task_submit","content":"write the report"})");
  EXPECT_EQ(rig.receive(), R"({"type":"task_receipt","accepted":true,"reason":"submitted"})");
  EXPECT_EQ(rig.queued().size(), 1u);
}

TEST_F(Loop, ABadTaskGetsItsReceiptAndNothingIsQueued) {
  start_and_greet();
  const std::string cases[] = {
      R"({"type":"task_submit","content":""})",
      R"({"type":"task_submit","content":" \t\n"})",
      R"({"type":"task_submit","content":"\u3000\u00a0"})",
      R"({"type":"task_submit","content":"a\u0000b"})",
      R"({"type":"task_submit","content":")" + std::string(16385, 'x') + R"("})",
  };
  for (const auto& message : cases) {
    rig.send(message);
    EXPECT_EQ(rig.receive(),
              R"({"type":"task_receipt","accepted":false,"reason":"invalid_task_payload"})")
        << message.substr(0, 60);
  }
  rig.send(R"({"type":"task_submit","content":")" + std::string(16384, 'x') + R"("})");
  EXPECT_EQ(rig.receive(), R"({"type":"task_receipt","accepted":true,"reason":"submitted"})");
  EXPECT_EQ(rig.queued().size(), 1u);
}

TEST_F(Loop, PauseChangesAreShownAtOnceAndTheEndOfAPauseBringsAFrame) {
  start_with_frame();
  rig.controls->set_pause_request(/*local=*/true, true);
  EXPECT_EQ(rig.receive(), projection(2, "paused", "本机已暂停", true, false));
  EXPECT_FALSE(rig.capture_active());
  rig.publish_frame(2);
  EXPECT_EQ(rig.receive(600ms), "");  // no frame while paused
  rig.controls->set_pause_request(/*local=*/true, false);
  EXPECT_EQ(rig.receive(), projection(3, "ready", "电脑端Tavren已就绪"));
  EXPECT_TRUE(rig.receive().starts_with(R"({"type":"frame_jpeg","revision":2,)"));
  EXPECT_TRUE(rig.capture_active());
}

TEST_F(Loop, ADispatchersTasksFollowTheLinkAndTheLocalPause) {
  start_and_greet();
  rig.controls->mark_link_lost();
  rig.send(R"({"type":"task_submit","content":"a"})");
  EXPECT_EQ(rig.receive(),
            R"({"type":"task_receipt","accepted":false,"reason":"cloud_link_offline"})");
  rig.controls->mark_link_attached();
  rig.controls->set_pause_request(true, true);
  EXPECT_EQ(rig.receive(), projection(2, "paused", "本机已暂停", true, false));
  rig.send(R"({"type":"task_submit","content":"a"})");
  EXPECT_EQ(rig.receive(), R"({"type":"task_receipt","accepted":false,"reason":"paused_locally"})");
  EXPECT_TRUE(rig.queued().empty());
}

TEST_F(Loop, FramesAreSpacedAndAnUnchangedRevisionIsNotSentAgain) {
  rig.publish_frame(1);
  start_and_greet();
  // Changes every 100 ms for two seconds.
  std::vector<Clock::time_point> arrivals;
  std::vector<std::uint64_t> revisions;
  std::atomic<bool> publishing{true};
  std::thread publisher([&] {
    for (std::uint64_t n = 2; n < 22; ++n) {
      std::this_thread::sleep_for(100ms);
      rig.publish_frame(n);
    }
    publishing = false;
  });
  while (publishing.load()) {
    const auto m = rig.receive(300ms);
    if (m.empty()) continue;
    ASSERT_TRUE(m.starts_with(R"({"type":"frame_jpeg",)")) << m;
    arrivals.push_back(Clock::now());
    revisions.push_back(std::stoull(m.substr(m.find(R"("revision":)") + 11)));
  }
  publisher.join();
  ASSERT_GE(arrivals.size(), 2u);
  // 250 ms from the end of one send to the start of the next. The arrivals, read by this thread,
  // jitter (two read late come close together), so the rate is checked over all of them; the
  // spacing of each send is pacing_test's, on a test clock.
  EXPECT_LE(arrivals.size() - 1,
            static_cast<std::size_t>((arrivals.back() - arrivals.front()) / kFrameTick) + 1);
  for (std::size_t i = 1; i < revisions.size(); ++i) EXPECT_GT(revisions[i], revisions[i - 1]) << i;
  // Nothing new: no frame, also after a second.
  while (!rig.receive(300ms).empty()) {
  }
  EXPECT_EQ(rig.receive(1300ms), "");
  // A request sends the same revision again.
  rig.send(R"({"type":"request_frame"})");
  EXPECT_TRUE(rig.receive().starts_with(R"({"type":"frame_jpeg","revision":21,)"));
}

TEST_F(Loop, ProgressIsPacedAndEveryOtherChangeGoesOutAtOnce) {
  start_and_greet();
  protocol::RemoteProjectionSnapshot snapshot{
      .task_id = "t1", .run_state = "generating", .turn_reasoning_characters_received = 1};
  rig.projections.first.send_replace(snapshot);
  EXPECT_TRUE(
      rig.receive().starts_with(R"({"type":"projection","revision":2,"state":"generating")"));
  // Reasoning progress every 20 ms for 700 ms: at most one projection per 140 ms.
  std::thread progress([&] {
    for (int n = 2; n <= 36; ++n) {
      snapshot.turn_reasoning_characters_received = n;
      rig.projections.first.send_replace(snapshot);
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<Clock::time_point> arrivals;
  std::vector<int> counts;  // the reasoning characters of each projection
  // Until the newest change is out (a producer held up by a busy machine may pause for longer
  // than any spacing, so a quiet spell proves nothing).
  while (counts.empty() || counts.back() != 36) {
    const auto m = rig.receive();
    if (m.empty()) break;
    arrivals.push_back(Clock::now());
    const auto at = m.find(R"("turn_reasoning_characters_received":)");
    ASSERT_NE(at, std::string::npos) << m;
    counts.push_back(std::stoi(m.substr(at + 37)));
  }
  progress.join();
  ASSERT_FALSE(arrivals.empty());
  // 140 ms from the end of one send to the next. The arrivals, read by this thread, jitter (two
  // read late come close together), so the rate is checked over all of them; the spacing of each
  // send is pacing_test's, on a test clock.
  EXPECT_LE(arrivals.size() - 1, static_cast<std::size_t>((arrivals.back() - arrivals.front()) /
                                                          kProgressProjectionSpacing) +
                                     1);
  // Each newer than the last, the newest last.
  for (std::size_t i = 1; i < counts.size(); ++i) EXPECT_GT(counts[i], counts[i - 1]) << i;
  EXPECT_EQ(counts.back(), 36);
  // Progress long after the last projection goes at once; an end right after it too, where more
  // progress would wait for 140 ms (timed in pacing_test: here only the order is sure).
  snapshot.turn_reasoning_characters_received = 37;
  rig.projections.first.send_replace(snapshot);
  EXPECT_NE(rig.receive().find(R"("turn_reasoning_characters_received":37)"), std::string::npos);
  snapshot.run_state = "finished";
  rig.projections.first.send_replace(snapshot);
  EXPECT_NE(rig.receive().find(R"("state":"finished","stage":"本次处理已结束")"),
            std::string::npos);
}

TEST_F(Loop, ANetworkChangeWithAnAnswerKeepsTheSocket) {
  start_and_greet();
  rig.network.first.send_replace(1);
  // Reading answers the probe's ping within the 4 s.
  EXPECT_EQ(rig.receive(5s), "");
  EXPECT_EQ(rig.relay.attempts().size(), 1u);
  EXPECT_FALSE(rig.session.is_finished());
}

TEST_F(Loop, ANetworkChangeWithoutAnAnswerReplacesTheSocket) {
  start_and_greet();
  // Nothing reads any more: the probe goes unanswered. The deadline of the first of two changes
  // 3 s apart holds.
  const auto first = Clock::now();
  rig.network.first.send_replace(1);
  std::this_thread::sleep_for(3s);
  rig.network.first.send_replace(2);
  auto again = rig.relay.accept(5s);
  ASSERT_TRUE(again);
  const auto replaced = Clock::now() - first;
  EXPECT_GE(replaced, 4s);
  EXPECT_LT(replaced, 5500ms);
  EXPECT_EQ(rig.receive_on(again), projection(2, "ready", "电脑端Tavren已就绪"));
}

// The supervisor cancels sessions that do not end in time: wherever the session waits, its
// registration goes with it.
TEST(LoopCancellation, EveryWaitReleasesTheRegistration) {
  struct Case {
    const char* what;
    std::size_t control_capacity;
    void (*into_wait)(SessionRig&);
    std::size_t blocking_threads = 512;
  };
  const Case cases[] = {
      {"waiting for events", 16, [](SessionRig&) {}},
      {"connecting a new socket", 16,
       [](SessionRig& r) {
         r.relay.stall(true);
         r.desktop->close(1001);
         while (r.relay.attempts().size() < 2) std::this_thread::sleep_for(5ms);
       }},
      {"between connection attempts", 16,
       [](SessionRig& r) {
         r.relay.refuse({{503, std::nullopt}, {503, std::nullopt}});
         r.desktop->close(1001);
         while (r.relay.attempts().size() < 3) std::this_thread::sleep_for(5ms);
       }},
      {"waiting for room in the control queue", 1,
       [](SessionRig& r) {
         ASSERT_TRUE(r.control.first.try_send({protocol::ControlClientMessage::Paused{false}}));
         r.send(R"({"type":"pause"})");
         std::this_thread::sleep_for(300ms);
       }},
      {"waiting for a frame's encoding", 16,
       [](SessionRig& r) {
         r.hold_pool();  // the pool's only thread
         r.publish_frame(1);
         EXPECT_EQ(r.receive(600ms), "");  // no frame: its encoding has not started
       },
       1},
  };
  for (const auto& c : cases) {
    SessionRig r(c.control_capacity, c.blocking_threads);
    r.start();
    ASSERT_EQ(r.receive(), kFirstProjection) << c.what;
    ASSERT_EQ(r.peers().size(), 1u);
    c.into_wait(r);
    EXPECT_FALSE(r.session.is_finished()) << c.what;
    r.session.abort();
    auto joined = r.session.blocking_join();
    ASSERT_FALSE(joined) << c.what;
    EXPECT_EQ(joined.error().kind, base::async::TaskError::Kind::aborted) << c.what;
    EXPECT_TRUE(r.peers().empty()) << c.what;
    EXPECT_TRUE(r.streaming_sessions_empty()) << c.what;
    EXPECT_FALSE(r.capture_active()) << c.what;
    EXPECT_EQ(r.relay_state(), "ready") << c.what;
  }
}

}  // namespace
}  // namespace kesu::device_agent::remote
