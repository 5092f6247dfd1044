// WebSocket connects against the Node `ws` service: TLS trust and host names with a test CA, the
// reply of a refused upgrade, the two routes with tinyproxy and a forwarding proxy, the route
// memory across connects, time limits and cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/beast/core/buffers_to_string.hpp>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

#include "../tests/support.h"
#include "net/route_memory.h"
#include "net/websocket.h"
#include "peers.h"

namespace kesu::proxy {
namespace {

using namespace std::chrono_literals;
namespace async = base::async;

constexpr const char* kVariables[] = {"HTTPS_PROXY",   "https_proxy", "HTTP_PROXY", "http_proxy",
                                      "ALL_PROXY",     "all_proxy",   "NO_PROXY",   "no_proxy",
                                      "SSL_CERT_FILE", "SSL_CERT_DIR"};

// What one connect gave: the first message of the service (its view of the authorization
// header) or the error.
struct Connected {
  WsRoute first_route = WsRoute::direct;
  WsRoute route = WsRoute::direct;
  std::string greeting;
};
using Outcome = std::expected<Connected, WsConnectError>;

class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peers::make_test_ca(dir);
    ::setenv("SSL_CERT_FILE", (dir.path / "ca.pem").c_str(), 1);
    route_preference_memory().clear();
  }

  Outcome connect(std::string url, std::string authorization = "Bearer t0ken",
                  std::chrono::nanoseconds limit = 10s, bool proxy_loopback = true) {
    auto r = rt->block_on([](async::Runtime& rt, std::string url, std::string authorization,
                             std::chrono::nanoseconds limit,
                             bool proxy_loopback) -> asio::awaitable<std::optional<Outcome>> {
      WsSettings settings;
      auto ws =
          co_await connect_websocket(rt, std::move(url), base::SecretString::from(authorization),
                                     limit, settings, proxy_loopback);
      if (!ws) co_return Outcome(std::unexpected(std::move(ws.error())));
      beast::flat_buffer buffer;
      auto n = co_await ws->read(buffer);
      Connected c{ws->first_route(), ws->route(), beast::buffers_to_string(buffer.data())};
      if (!n) c.greeting = "read failed: " + n.error().message();
      (void)co_await ws->close(websocket::close_code::normal);
      co_return Outcome(std::move(c));
    }(*rt, std::move(url), std::move(authorization), limit, proxy_loopback));
    EXPECT_TRUE(r.has_value());
    return r.value_or(std::nullopt).value_or(std::unexpected(WsConnectError{}));
  }

  net_test::ClearedVariables cleared_;
  std::unique_ptr<async::Runtime> rt = net_test::make_runtime();
  peers::TempDir dir;
};

const WsConnectError::WebSocket* client_error(const Outcome& o) {
  return o ? nullptr : std::get_if<WsConnectError::WebSocket>(&o.error().kind);
}

TEST_F(WebSocketTest, WssTrustsTheTestCaAndChecksTheHost) {
  auto service = peers::service(dir, "localhost");
  const auto port = std::to_string(service.port);
  auto ok = connect("wss://localhost:" + port + "/v1/device/control?x=1");
  ASSERT_TRUE(ok) << (client_error(ok) ? client_error(ok)->error.message() : "not a client error");
  EXPECT_EQ(ok->greeting, "authorization:Bearer t0ken");
  EXPECT_EQ(ok->route, WsRoute::direct);
  auto by_address = connect("wss://127.0.0.1:" + port + "/");
  EXPECT_TRUE(by_address) << "the certificate holds 127.0.0.1";

  auto other = peers::service(dir, "other");
  auto wrong_host = connect("wss://localhost:" + std::to_string(other.port) + "/");
  ASSERT_NE(client_error(wrong_host), nullptr);
  EXPECT_FALSE(client_error(wrong_host)->reply);

  ::unsetenv("SSL_CERT_FILE");  // the system's trust alone does not know the test CA
  EXPECT_NE(client_error(connect("wss://localhost:" + port + "/")), nullptr);
}

TEST_F(WebSocketTest, ARefusedUpgradeCarriesItsReply) {
  auto service = peers::service(dir);
  const auto base = "ws://127.0.0.1:" + std::to_string(service.port);
  struct Case {
    const char* path;
    unsigned status;
    const char* content_type;
    bool rejection;
  };
  const Case cases[] = {
      {"/reject-json", 401, "application/json", true},
      {"/reject-html", 401, "text/html; charset=utf-8", false},
      {"/forbidden", 403, "application/json", true},
  };
  for (const auto& c : cases) {
    auto o = connect(base + c.path);
    const auto* e = client_error(o);
    ASSERT_NE(e, nullptr) << c.path;
    ASSERT_TRUE(e->reply) << c.path;
    EXPECT_EQ(e->reply->result_int(), c.status);
    EXPECT_EQ((*e->reply)[beast::http::field::content_type], c.content_type);
    EXPECT_FALSE(e->reply->body().empty());
    EXPECT_EQ(is_service_auth_rejection(o.error()), c.rejection) << c.path;
  }
}

TEST_F(WebSocketTest, ARejectionEndsTheConnectOnTheFirstRouteAndAnHtmlPageDoesNot) {
  auto service = peers::service(dir);
  auto tiny = peers::tinyproxy(dir);
  ::setenv("HTTPS_PROXY", ("http://u:p@127.0.0.1:" + std::to_string(tiny.port)).c_str(), 1);
  const auto base = "ws://127.0.0.1:" + std::to_string(service.port);

  auto json = connect(base + "/reject-json");
  ASSERT_NE(client_error(json), nullptr);
  EXPECT_EQ(client_error(json)->reply->result_int(), 401u);
  EXPECT_EQ(tiny.log().find("CONNECT 127.0.0.1"), std::string::npos);

  auto html = connect(base + "/reject-html");
  ASSERT_NE(client_error(html), nullptr);
  EXPECT_TRUE(tiny.child->wait_for_log("CONNECT 127.0.0.1:" + std::to_string(service.port)));

  // Without proxy_loopback a loopback service is reached directly only.
  auto opened = connect(base + "/", "Bearer t", 10s, false);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->route, WsRoute::direct);
}

TEST_F(WebSocketTest, TheRouteThatWorkedIsTriedFirstNextTime) {
  auto service = peers::service(dir);
  // A "proxy" that answers any CONNECT with 200 and forwards to the service.
  auto forwarder = peers::socat(dir, peers::record_http_head(dir.path / "forwarded") +
                                         "; printf 'HTTP/1.1 200 OK\\r\\n\\r\\n'; exec socat - "
                                         "TCP:127.0.0.1:" +
                                         std::to_string(service.port));
  ::setenv("HTTP_PROXY", ("127.0.0.1:" + std::to_string(forwarder.port)).c_str(), 1);
  const auto dead_port = peers::free_port();  // nothing listens there: the direct route fails
  const auto url = "ws://127.0.0.1:" + std::to_string(dead_port) + "/";

  auto first = connect(url);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first_route, WsRoute::direct);
  EXPECT_EQ(first->route, WsRoute::proxy);
  EXPECT_EQ(first->greeting, "authorization:Bearer t0ken");
  EXPECT_TRUE(prefers_proxy_route("127.0.0.1"));

  auto second = connect(url);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first_route, WsRoute::proxy);
  EXPECT_EQ(second->route, WsRoute::proxy);

  // The proxy goes away and the service turns up where the URL points: back to direct.
  forwarder.child->stop();
  auto direct_service = peers::service(dir, "", dead_port);
  auto third = connect(url);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->first_route, WsRoute::proxy);
  EXPECT_EQ(third->route, WsRoute::direct);
  EXPECT_FALSE(prefers_proxy_route("127.0.0.1"));
}

TEST_F(WebSocketTest, BadInputFailsBeforeAnyTraffic) {
  auto tiny = peers::tinyproxy(dir);
  ::setenv("HTTPS_PROXY", ("http://u:p@127.0.0.1:" + std::to_string(tiny.port)).c_str(), 1);
  auto service = peers::service(dir);
  const auto url = "ws://127.0.0.1:" + std::to_string(service.port) + "/";
  auto o = connect(url, "Bearer a\nInjected: 1");
  ASSERT_FALSE(o);
  EXPECT_TRUE(std::holds_alternative<WsConnectError::Failed>(o.error().kind));
  EXPECT_EQ(tiny.log().find("): CONNECT "), std::string::npos);
  for (const char* bad : {"not a url", "ws://", "http://127.0.0.1/"}) {
    auto b = connect(bad);
    ASSERT_FALSE(b) << bad;
    EXPECT_TRUE(std::holds_alternative<WsConnectError::Failed>(b.error().kind)) << bad;
  }
  EXPECT_NE(client_error(connect("http://127.0.0.1:" + std::to_string(service.port) + "/")),
            nullptr);
}

// The sockets of this process connected to a TCP port (from /proc: the socket inodes among our
// descriptors, matched with the kernel's IPv4 connection table).
std::size_t our_connections_to(std::uint16_t port) {
  std::set<std::string> inodes;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  std::size_t n = 0;
  char remote_port[8];
  std::snprintf(remote_port, sizeof remote_port, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (remote.ends_with(remote_port) && inodes.contains(inode)) ++n;
  }
  return n;
}

TEST_F(WebSocketTest, TimeLimitsAndCancellationCloseWhatWasOpened) {
  // A server that takes the connection, notes it and never answers the upgrade (not within the
  // test: it hangs up a minute on).
  const auto accepted = dir.path / "accepted";
  auto silent = peers::socat(dir, "echo >>" + accepted.string() + "; sleep 60");
  // The connections it has taken (the start-up probe's too); a busy machine runs the scripts late.
  auto taken = [&] { return std::ranges::count(peers::read_text(accepted), '\n'); };
  const auto url = "ws://127.0.0.1:" + std::to_string(silent.port) + "/";
  const auto start = std::chrono::steady_clock::now();
  auto late = connect(url, "Bearer t", 500ms);
  ASSERT_FALSE(late);
  EXPECT_TRUE(std::holds_alternative<WsConnectError::Timeout>(late.error().kind));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  EXPECT_EQ(our_connections_to(silent.port), 0u);  // the timed-out connect closed its socket
  auto task = rt->spawn([](async::Runtime& rt, std::string url) -> asio::awaitable<bool> {
    WsSettings settings;
    auto ws = co_await connect_websocket(rt, std::move(url), base::SecretString::from("x"), 60s,
                                         settings, true);
    co_return ws.has_value();
  }(*rt, url));
  // The probe, the timed-out connect, then this one.
  for (int i = 0; i < 3000 && taken() < 3; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(taken(), 3);
  EXPECT_EQ(our_connections_to(silent.port), 1u);
  task.abort();
  auto joined = task.blocking_join();
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().kind, async::TaskError::Kind::aborted);
  EXPECT_EQ(our_connections_to(silent.port), 0u);
}

}  // namespace
}  // namespace kesu::proxy
