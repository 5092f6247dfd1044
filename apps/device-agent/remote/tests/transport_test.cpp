// The rendezvous address, the refusals that end a session, and the re-opening of a lost socket
// against the relay stand-in: delays, final answers, stop signals and network changes.
#include "device-agent/remote/transport.h"

#include <gtest/gtest.h>

#include "device-agent/remote/tests/session_rig.h"

namespace kesu::device_agent::remote {
namespace {

using namespace testing;
namespace http = proxy::beast::http;

TEST(RemoteWsUrl, AddressesAndRefusals) {
  struct Case {
    const char* endpoint;
    bool loopback;
    std::string session;
    const char* expected;  // the URL, or the reason code
  };
  const Case cases[] = {
      {"https://svc.example/base/path", false, "S_1-x",
       "wss://svc.example/v1/remote/ws/S_1-x?role=desktop"},
      {"wss://svc.example:8443", false, "abc",
       "wss://svc.example:8443/v1/remote/ws/abc?role=desktop"},
      {"http://127.0.0.1:9000", true, "abc", "ws://127.0.0.1:9000/v1/remote/ws/abc?role=desktop"},
      {"http://127.0.0.1:9000", false, "abc", "invalid_remote_endpoint"},
      {"https://svc.example/?q=1", false, "abc", "invalid_remote_endpoint"},
      {"https://svc.example", false, std::string(128, 'a'),
       "wss://svc.example/v1/remote/ws/"
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa?role=desktop"},
      {"https://svc.example", false, std::string(129, 'a'), "invalid_session_id"},
      {"https://svc.example", false, "", "invalid_session_id"},
      {"https://svc.example", false, "a.b", "invalid_session_id"},
      {"https://svc.example", false, "a/../b", "invalid_session_id"},
      {"not a url", false, "a?b", "invalid_session_id"},  // the session is checked first
  };
  for (const auto& c : cases) {
    auto url = remote_ws_url(c.endpoint, c.loopback, c.session);
    EXPECT_EQ(url ? *url : url.error(), c.expected) << c.endpoint << " " << c.session;
  }
}

proxy::WsConnectError refused(unsigned status, std::optional<std::string> content_type) {
  proxy::HandshakeReply reply;
  reply.result(status);
  if (content_type) reply.set(http::field::content_type, *content_type);
  return {proxy::WsConnectError::WebSocket{proxy::websocket::error::upgrade_declined, reply}};
}

TEST(IsFinalWsRefusal, OnlyTheServiceRefusingTheSession) {
  struct Case {
    proxy::WsConnectError error;
    bool final;
    const char* what;
  };
  const Case cases[] = {
      {refused(404, "application/json"), true, "404 json"},
      {refused(404, std::nullopt), true, "404 without a content type"},
      {refused(401, "text/plain"), true, "401"},
      {refused(403, ""), true, "403 with an empty content type"},
      {refused(410, "application/json"), true, "410"},
      {refused(404, "text/html; charset=utf-8"), false, "404 web page"},
      {refused(404, "Application/XHTML+xml"), false, "xhtml in capitals"},
      {refused(404, "text/html\xc3\xa9"), true, "a byte outside ASCII: not a web page"},
      {refused(404, "text/\thtml"), true, "a tab is allowed and names nothing"},
      {refused(503, "application/json"), false, "503"},
      {refused(500, std::nullopt), false, "500"},
      {refused(400, std::nullopt), false, "400"},
      {{proxy::WsConnectError::Timeout{}}, false, "time-out"},
      {{proxy::WsConnectError::Failed{}}, false, "TCP failure"},
      {{proxy::WsConnectError::WebSocket{proxy::websocket::error::closed, std::nullopt}},
       false,
       "no reply"},
  };
  for (const auto& c : cases) EXPECT_EQ(is_final_ws_refusal(c.error), c.final) << c.what;
}

TEST(ReconnectDelay, TableThenItsLastEntry) {
  const std::chrono::milliseconds expected[] = {400ms, 1000ms, 2000ms, 4000ms, 5000ms, 5000ms};
  for (std::uint32_t n = 0; n < std::size(expected); ++n)
    EXPECT_EQ(reconnect_delay(n), expected[n]) << n;
  EXPECT_EQ(reconnect_delay(UINT32_MAX), 5000ms);
}

// The reopen as a task, with the rig's reason channels and network watch: whether a socket opened.
base::async::Task<bool> reopen_on(SessionRig& rig) {
  auto run = [](SessionRig* rig) -> asio::awaitable<bool> {
    auto context = rig->context();
    auto group = rig->group.second;
    auto stop = rig->session_stop.second;
    auto reopened = co_await reopen_remote_socket(context, std::string(kSessionId), group, stop,
                                                  context.network, true);
    co_return reopened.socket.has_value();
  };
  return rig.runtime->spawn(run(&rig));
}

struct Reopen : ::testing::Test {
  SessionRig rig;
  base::async::Task<bool> reopen() { return reopen_on(rig); }
  static std::vector<double> gaps(const std::vector<Clock::time_point>& times) {
    std::vector<double> out;
    for (std::size_t i = 1; i < times.size(); ++i)
      out.push_back(std::chrono::duration<double>(times[i] - times[i - 1]).count());
    return out;
  }
};

TEST_F(Reopen, WebPagesAndUnavailableAreRetriedAfterTheDelays) {
  rig.relay.refuse(
      {{503, std::nullopt}, {404, "text/html; charset=utf-8"}, {500, "application/json"}});
  auto task = reopen();
  EXPECT_TRUE(rig.relay.accept(10s));
  auto opened = task.blocking_join();
  ASSERT_TRUE(opened);
  EXPECT_TRUE(*opened);
  const auto g = gaps(rig.relay.attempts());
  ASSERT_EQ(g.size(), 3u);
  const double delays[] = {0.4, 1.0, 2.0};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_GE(g[i], delays[i]) << i;
    EXPECT_LT(g[i], delays[i] + 1.0) << i;
  }
}

TEST_F(Reopen, AFinalRefusalEndsAfterOneAttempt) {
  rig.relay.refuse({{404, "application/json"}});
  auto opened = reopen().blocking_join();
  ASSERT_TRUE(opened);
  EXPECT_FALSE(*opened);
  EXPECT_EQ(rig.relay.attempts().size(), 1u);
}

TEST_F(Reopen, ANetworkChangeStartsTheDelaysOver) {
  rig.relay.refuse({{503, std::nullopt}, {503, std::nullopt}, {503, std::nullopt}});
  auto task = reopen();
  // After the second failure the session waits 1 s; a change then tries at once, and the next
  // failure waits 0.4 s again.
  while (rig.relay.attempts().size() < 2) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(200ms);
  rig.network.first.send_replace(1);
  EXPECT_TRUE(rig.relay.accept(10s));
  ASSERT_TRUE(task.blocking_join().value_or(false));
  const auto g = gaps(rig.relay.attempts());
  ASSERT_EQ(g.size(), 3u);
  EXPECT_GE(g[0], 0.4);
  EXPECT_LT(g[1], 0.6);  // 0.2 s, then at once
  EXPECT_GE(g[2], 0.4);
  EXPECT_LT(g[2], 0.9);
}

TEST_F(Reopen, StopSignalsEndItBeforeAndDuringTheAttempts) {
  struct Case {
    const char* what;
    void (*signal)(SessionRig&);
  };
  const Case cases[] = {
      {"agent stop", [](SessionRig& r) { r.controls->request_stop(); }},
      {"group reason", [](SessionRig& r) { r.group.first.send_replace("remote_disabled"); }},
      {"group without reason", [](SessionRig& r) { r.group.first.send_replace(std::nullopt); }},
      {"session stop", [](SessionRig& r) { r.session_stop.first.send_replace("peer_revoked"); }},
  };
  for (const auto& c : cases) {
    SessionRig local;
    local.relay.refuse({{503, std::nullopt}, {503, std::nullopt}});
    auto task = reopen_on(local);
    while (local.relay.attempts().size() < 2) std::this_thread::sleep_for(5ms);
    const auto signalled = Clock::now();
    c.signal(local);  // during the 1 s delay
    auto opened = task.blocking_join();
    EXPECT_LT(Clock::now() - signalled, 500ms) << c.what;
    ASSERT_TRUE(opened) << c.what;
    EXPECT_FALSE(*opened) << c.what;
    EXPECT_EQ(local.relay.attempts().size(), 2u) << c.what;
  }
  // Held before the first attempt: none is made.
  rig.session_stop.first.send_replace("superseded_by_reconnect");
  EXPECT_FALSE(reopen().blocking_join().value_or(true));
  EXPECT_TRUE(rig.relay.attempts().empty());
}

}  // namespace
}  // namespace kesu::device_agent::remote
