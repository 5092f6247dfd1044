// Reason codes of failed channel connects, the waiting notice of the attach wrapper, and writes
// of a task that is aborted meanwhile.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/async/runtime.h"
#include "base/testing/scratch_dir.h"
#include "device-agent/link/attach.h"
#include "net/deadline.h"

namespace kesu::device_agent::link {
namespace {

namespace http = proxy::beast::http;

proxy::WsConnectError refused(unsigned status, std::optional<std::string> content_type) {
  proxy::HandshakeReply reply;
  reply.result(status);
  if (content_type) reply.set(http::field::content_type, *content_type);
  return {proxy::WsConnectError::WebSocket{proxy::websocket::error::upgrade_declined, reply}};
}

TEST(ConnectFailureCode, UpgradeAnswersAndOtherFailures) {
  struct Case {
    proxy::WsConnectError error;
    const char* code;
  };
  const Case cases[] = {
      {refused(401, std::nullopt), "invalid_device_token"},
      {refused(401, "application/json"), "invalid_device_token"},
      {refused(401, "text/html"), "connect_failed"},
      {refused(403, std::nullopt), "release_not_available"},
      {refused(403, "application/json; charset=utf-8"), "release_not_available"},
      {refused(403, "Text/HTML; charset=UTF-8"), "connect_failed"},
      {refused(403, ""), "release_not_available"},
      {refused(403, "text/html\x80"), "release_not_available"},  // not visible ASCII: not HTML
      {refused(500, "application/json"), "connect_failed"},
      {refused(404, std::nullopt), "connect_failed"},
      {{proxy::WsConnectError::Timeout{}}, "connect_timeout"},
      {{proxy::WsConnectError::Failed{}}, "connect_failed"},
      {{proxy::WsConnectError::WebSocket{proxy::websocket::error::closed, std::nullopt}},
       "connect_failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(connect_failure_code(c.error), c.code) << c.code;
}

// A loopback port with nothing listening: every connect fails at once.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

struct Attempt {
  std::string code;
  std::string printed;
};

Attempt attempt_once(base::async::Runtime& rt, const std::filesystem::path& log,
                     const std::shared_ptr<std::atomic<bool>>& waiting, std::string endpoint) {
  AttachInputs in;
  in.endpoint = std::move(endpoint);
  in.allow_loopback_development = true;
  in.token = std::make_shared<const device_link::SecretToken>(
      *device_link::SecretToken::create(std::string("tok")));
  in.hello = device_link::protocol::Hello::for_session(
      {"t", "d", "s", "c"}, device_link::protocol::DeviceStartKind::user);
  ::testing::internal::CaptureStderr();
  auto result = rt.block_on(attach_link_reporting_wait(rt, log, waiting, std::move(in)));
  const auto printed = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(result && !*result);
  return {result && !*result ? result->error() : "", printed};
}

TEST(AttachLinkReportingWait, AnnouncesAWaitingEpisodeOnce) {
  auto rt = base::async::Runtime::create({.worker_threads = 2});
  ASSERT_TRUE(rt);
  kesu::testing::ScratchDir scratch("kesu-attach");
  const auto log = scratch / "client-device-errors.jsonl";
  auto waiting = std::make_shared<std::atomic<bool>>(false);
  const auto down = "http://127.0.0.1:" + std::to_string(closed_port());

  // Not a link failure: no notice, and the flag stays clear.
  auto refused_endpoint = attempt_once(**rt, log, waiting, "http://example.com");
  EXPECT_EQ(refused_endpoint.code, "tls_required");
  EXPECT_EQ(refused_endpoint.printed, "");
  EXPECT_FALSE(waiting->load());

  for (int i = 0; i < 3; ++i) {
    auto a = attempt_once(**rt, log, waiting, down);
    EXPECT_EQ(a.code, "connect_failed");
    EXPECT_EQ(a.printed, i == 0 ? "device-agent waiting for the service: connect_failed\n" : "");
  }
  std::ifstream in(log);
  std::string line, all;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    all = line;
  }
  EXPECT_EQ(lines, 1);
  EXPECT_TRUE(
      all.starts_with(R"({"code":"waiting_for_service","detail":"connect_failed","unix_ms":)"))
      << all;
}

// A WebSocket server on a loopback port that accepts every connection and then reads it until
// it ends (Beast answers the pings), or never reads at all.
asio::awaitable<void> serve_connection(proxy::Tcp::socket socket, bool reads) {
  proxy::websocket::stream<proxy::Tcp::socket> ws(std::move(socket));
  auto [accepted] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
  if (accepted) co_return;
  if (!reads) {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    (void)co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  for (;;) {
    proxy::beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

asio::awaitable<void> serve(base::async::Runtime& rt, proxy::Tcp::acceptor& acceptor, bool reads) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    (void)rt.spawn(serve_connection(std::move(socket), reads));
  }
}

struct LoopbackServer {
  proxy::Tcp::acceptor acceptor;
  base::async::Task<void> task;
  LoopbackServer(base::async::Runtime& rt, bool reads)
      : acceptor(rt.executor(), proxy::Tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        task(rt.spawn(serve(rt, acceptor, reads))) {}
  ~LoopbackServer() {
    task.abort();
    (void)task.blocking_join();
  }
  [[nodiscard]] std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

asio::awaitable<std::optional<DeviceChannel>> open_channel(std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_unique<proxy::WsConnection::PlainStream>(ex);
  const proxy::Tcp::endpoint server(asio::ip::address_v4::loopback(), port);
  auto [connected] =
      co_await ws->next_layer().async_connect(server, asio::as_tuple(asio::use_awaitable));
  if (connected) co_return std::nullopt;
  proxy::HandshakeReply reply;
  auto [shaken] =
      co_await ws->async_handshake(reply, "127.0.0.1", "/", asio::as_tuple(asio::use_awaitable));
  if (shaken) co_return std::nullopt;
  co_return DeviceChannel(ex, proxy::WsConnection(std::move(ws), std::move(reply)));
}

asio::awaitable<void> ping_forever(DeviceChannel& channel) {
  for (;;) {
    auto sent = co_await channel.ping("");
    if (!sent) co_return;
  }
}

// The channel's writes run on its own strand, so an abort of the writing task can cross the
// completion of its write; whichever comes first, nothing used belongs to a frame that is gone
// (ASan checks). A task that pings without pause, aborted after a varying moment.
TEST(DeviceChannel, AbortingATaskWhileItsPingCompletes) {
  auto rt = base::async::Runtime::create({.worker_threads = 4});
  ASSERT_TRUE(rt);
  auto& runtime = **rt;
  LoopbackServer server(runtime, true);
  std::minstd_rand random(7);
  std::uniform_int_distribution<int> micros(0, 400);
  for (int i = 0; i < 200; ++i) {
    auto opened = runtime.block_on(open_channel(server.port()));
    ASSERT_TRUE(opened && *opened) << i;
    DeviceChannel channel = std::move(**opened);
    auto pinging = runtime.spawn(ping_forever(channel));
    std::this_thread::sleep_for(std::chrono::microseconds(micros(random)));
    pinging.abort();
    (void)pinging.blocking_join();
  }
}

// Writes until one cannot finish within its limit: true when one ran out of time.
asio::awaitable<bool> write_until_stuck(DeviceChannel& channel) {
  const std::string message(1 << 20, 'x');
  for (int i = 0; i < 256; ++i) {
    auto written =
        co_await proxy::within(proxy::deadline_after(200ms), channel.write_text(message));
    if (!written) co_return true;
    if (!*written) co_return false;
  }
  co_return false;
}

// The limit reaches the write on the channel's strand: against a service that reads nothing, a
// write stuck on a full socket ends when its time is up instead of waiting for ever.
TEST(DeviceChannel, AStuckWriteEndsAtItsLimit) {
  auto rt = base::async::Runtime::create({.worker_threads = 2});
  ASSERT_TRUE(rt);
  auto& runtime = **rt;
  LoopbackServer server(runtime, false);
  auto opened = runtime.block_on(open_channel(server.port()));
  ASSERT_TRUE(opened && *opened);
  DeviceChannel channel = std::move(**opened);
  auto stuck = runtime.block_on(write_until_stuck(channel));
  ASSERT_TRUE(stuck);
  EXPECT_TRUE(*stuck);
}

}  // namespace
}  // namespace kesu::device_agent::link
