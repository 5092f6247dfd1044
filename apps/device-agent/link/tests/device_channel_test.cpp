// Reason codes of failed channel connects, the waiting notice of the attach wrapper, writes of a
// task that is aborted meanwhile, and a close given up on.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <future>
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

// The channel runs on `channel_executor` when one is given; `socket_fd` receives its socket.
asio::awaitable<std::optional<DeviceChannel>> open_channel(
    std::uint16_t port, std::optional<asio::any_io_executor> channel_executor = std::nullopt,
    int* socket_fd = nullptr) {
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
  if (socket_fd) *socket_fd = ws->next_layer().native_handle();
  co_return DeviceChannel(channel_executor.value_or(ex),
                          proxy::WsConnection(std::move(ws), std::move(reply)));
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

int readable_bytes(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

// A WebSocket peer that accepts one connection and then speaks raw frames on its own thread: it
// never answers a close.
class SilentPeer {
 public:
  SilentPeer() : thread_([this] { serve(); }) {}
  ~SilentPeer() {
    if (!send_asked_) send_.set_value();
    release_.set_value();
    thread_.join();
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Resolves when the agent's close frame has arrived.
  std::future<void> close_seen() { return close_seen_.get_future(); }
  // Sends one text frame "x" (after the close frame arrived) and returns once it is written.
  void send_text() {
    send_asked_ = true;
    send_.set_value();
    sent_.get_future().wait();
  }

 private:
  void serve() {
    acceptor_.accept(ws_.next_layer());
    ws_.accept();
    std::string got;
    while (got.find('\x88') == std::string::npos) {  // the close opcode, fin set
      char bytes[512];
      proxy::beast::error_code ec;
      const auto n = ws_.next_layer().read_some(asio::buffer(bytes), ec);
      if (ec) break;
      got.append(bytes, n);
    }
    close_seen_.set_value();
    send_wanted_.wait();
    proxy::beast::error_code ignored;
    asio::write(ws_.next_layer(), asio::buffer(std::string_view("\x81\x01x")), ignored);
    sent_.set_value();
    released_.wait();
  }

  asio::io_context io_;
  proxy::Tcp::acceptor acceptor_{io_, {asio::ip::address_v4::loopback(), 0}};
  std::uint16_t port_ = acceptor_.local_endpoint().port();
  proxy::websocket::stream<proxy::Tcp::socket> ws_{io_};
  std::promise<void> close_seen_;
  std::promise<void> send_;
  bool send_asked_ = false;
  std::shared_future<void> send_wanted_ = send_.get_future().share();
  std::promise<void> sent_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::thread thread_;
};

asio::awaitable<bool> close_channel_once(DeviceChannel& channel) {
  auto closed = co_await channel.close();
  co_return closed.has_value();
}

// Beast hands a close that waits for the reader over by posting it, with its cancellation slot
// cleared: a cancellation that lands meanwhile is lost, and the close then waits for the peer's
// answer. Here the reader gets a frame while the close waits for it, and the caller gives up
// right then; the close must end all the same (the hang this caught: a session aborted while its
// close handshake waited on a relay that never answered). The channel's strand runs on a strand
// the test holds, to put the three events in that order.
TEST(DeviceChannel, AClosingHandshakeGivenUpOnEndsWhileThePeerNeverAnswers) {
  auto rt = base::async::Runtime::create({.worker_threads = 3});
  ASSERT_TRUE(rt);
  auto& runtime = **rt;
  SilentPeer peer;
  auto held = asio::make_strand(runtime.executor());
  int fd = -1;
  auto opened = runtime.block_on(open_channel(peer.port(), held, &fd));
  ASSERT_TRUE(opened && *opened);
  DeviceChannel channel = std::move(**opened);

  asio::cancellation_signal give_up;
  auto caller = asio::make_strand(runtime.executor());
  std::promise<bool> outcome;
  auto outcome_future = outcome.get_future();
  asio::co_spawn(
      caller, close_channel_once(channel),
      asio::bind_cancellation_slot(give_up.slot(), [&outcome](std::exception_ptr e, bool closed) {
        outcome.set_value(!e && closed);
      }));
  // However the test goes, the close ends before what it uses is gone: dropping the channel
  // ends the socket, and the close with it.
  auto settle = [&] {
    channel = DeviceChannel();
    return outcome_future.get();
  };
  if (peer.close_seen().wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "no close frame came";
    (void)settle();
    return;
  }

  // Hold the channel's strand, let the reader's frame reach it, then give up.
  std::promise<void> holding;
  std::promise<void> release;
  asio::post(held, [&holding, wait = release.get_future().share()] {
    holding.set_value();
    wait.wait();
  });
  holding.get_future().wait();
  peer.send_text();
  // The reactor has read the frame once the socket holds nothing (loopback delivers the bytes
  // before the peer's write returns); its completion then queues on the held strand. The pause
  // gives it time to: should it come later, the loss is not shown and nothing fails.
  while (readable_bytes(fd) > 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);
  std::promise<void> given_up;
  asio::post(caller, [&] {
    give_up.emit(asio::cancellation_type::terminal);
    given_up.set_value();
  });
  given_up.get_future().wait();
  release.set_value();

  EXPECT_EQ(outcome_future.wait_for(10s), std::future_status::ready)
      << "the close waits for the peer's answer";
  EXPECT_FALSE(settle());
}

}  // namespace
}  // namespace kesu::device_agent::link
