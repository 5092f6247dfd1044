// Sealing, sending and opening session messages: against the peer's mirror cipher, over a real
// loopback WebSocket, and with sockets that fail or never finish.
#include "device-agent/remote/session_messages.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "net/websocket.h"

namespace kesu::device_agent::remote {
namespace {

namespace protocol = device_link::protocol;
using device_link::remote::RemoteError;
using device_link::remote::RemoteRole;
using device_link::remote::RemoteSessionCipher;
using tcp = boost::asio::ip::tcp;

RemoteSessionCipher cipher(RemoteRole role, std::uint64_t next_send = 1) {
  return RemoteSessionCipher::for_testing_from_keys(
      {'s', '1'}, base::SecretBytes::from(std::string(32, 'a')),
      base::SecretBytes::from(std::string(32, 'b')), role, next_send);
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Keeps every message written; fails every write when told to.
struct RecordingSocket {
  std::vector<std::string> messages{};
  bool fail = false;
  asio::awaitable<std::expected<void, int>> write(std::string_view message, bool binary) {
    EXPECT_TRUE(binary);
    if (fail) co_return std::unexpected(5);
    messages.emplace_back(message);
    co_return std::expected<void, int>{};
  }
};

// A write that never ends.
struct StuckSocket {
  asio::awaitable<std::expected<void, int>> write(std::string_view, bool) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return std::expected<void, int>{};
  }
};

struct Fixture : ::testing::Test {
  std::unique_ptr<base::async::Runtime> runtime =
      *base::async::Runtime::create({.worker_threads = 2});

  template <class Socket>
  std::expected<void, std::string> send(const protocol::DesktopToRemote& message,
                                        RemoteSessionCipher& c, Socket& socket,
                                        std::chrono::nanoseconds limit = kRemoteSendLimit) {
    auto run = [&]() -> asio::awaitable<std::optional<std::expected<void, std::string>>> {
      auto sent = co_await send_remote_message(message, c, socket, limit);
      co_return sent;
    };
    auto result = runtime->block_on(run());
    EXPECT_TRUE(result && *result);
    return result && *result ? **result : std::unexpected(std::string("task failed"));
  }
};

TEST_F(Fixture, SealedInOrderAndReadByThePeer) {
  auto desktop = cipher(RemoteRole::Desktop);
  auto peer = cipher(RemoteRole::Remote);
  RecordingSocket socket;
  const protocol::DesktopToRemote ready{protocol::DesktopToRemote::Ready{
      "desk-one", "P", device_link::remote::PeerTier::TaskDispatcher,
      base::SecretString::from("tok"), std::nullopt}};
  const protocol::DesktopToRemote pong{protocol::DesktopToRemote::Pong{42}};
  ASSERT_TRUE(send(ready, desktop, socket));
  ASSERT_TRUE(send(pong, desktop, socket));
  ASSERT_EQ(socket.messages.size(), 2u);
  EXPECT_EQ(desktop.next_send_sequence(), 3u);
  const std::string expected[] = {
      R"({"type":"ready","device_slug":"desk-one","peer_id":"P","tier":"task_dispatcher","paired_token":"tok"})",
      R"({"type":"pong","ts_ms":42})"};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(static_cast<std::uint8_t>(socket.messages[i][16]), i + 1);  // the sequence
    auto plain = peer.decrypt_frame(bytes_of(socket.messages[i]));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->view(), expected[i]);
  }
}

TEST_F(Fixture, FailuresAreReasonCodes) {
  auto desktop = cipher(RemoteRole::Desktop);
  const protocol::DesktopToRemote pong{protocol::DesktopToRemote::Pong{1}};

  RecordingSocket failing{.fail = true};
  EXPECT_EQ(send(pong, desktop, failing).error(), "remote_ws_send_failed");

  StuckSocket stuck;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(send(pong, desktop, stuck, kRemoteClosingSendLimit).error(), "remote_ws_send_failed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  auto exhausted = cipher(RemoteRole::Desktop, ~std::uint64_t{0});
  RecordingSocket socket;
  EXPECT_EQ(send(pong, exhausted, socket).error(), "remote_encrypt_failed");
  const protocol::DesktopToRemote not_utf8{protocol::DesktopToRemote::Revoked{"\xc3"}};
  EXPECT_EQ(send(not_utf8, desktop, socket).error(), "remote_encrypt_failed");
  EXPECT_TRUE(socket.messages.empty());
}

// One WebSocket server connection on loopback: the first message it reads, and whether binary.
asio::awaitable<std::pair<std::string, bool>> serve_one(tcp::acceptor& acceptor) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  boost::beast::websocket::stream<tcp::socket> ws(std::move(socket));
  co_await ws.async_accept(asio::use_awaitable);
  boost::beast::flat_buffer buffer;
  co_await ws.async_read(buffer, asio::use_awaitable);
  co_return std::pair(boost::beast::buffers_to_string(buffer.data()), ws.got_binary());
}

TEST_F(Fixture, OneBinaryMessageOverARealWebSocket) {
  tcp::acceptor acceptor(runtime->executor(), {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  auto server = runtime->spawn(serve_one(acceptor));

  auto desktop = cipher(RemoteRole::Desktop);
  protocol::DesktopToRemote frame{
      protocol::DesktopToRemote::FrameJpeg{3, 2, 1, 9, std::string(200'000, 'A')}};
  auto client = [&]() -> asio::awaitable<std::optional<std::expected<void, std::string>>> {
    std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/remote";
    base::SecretString authorization = base::SecretString::from("Bearer t");
    proxy::WsSettings settings;
    auto ws = co_await proxy::connect_websocket_direct(
        *runtime, std::move(url), std::move(authorization), std::chrono::seconds(5), settings);
    if (!ws) co_return std::unexpected(std::string("connect failed"));
    auto sent = co_await send_remote_message(frame, desktop, *ws, kRemoteSendLimit);
    co_return sent;
  };
  auto sent = runtime->block_on(client());
  ASSERT_TRUE(sent && *sent && **sent);
  auto received = server.blocking_join();
  ASSERT_TRUE(received);
  EXPECT_TRUE(received->second);
  auto peer = cipher(RemoteRole::Remote);
  auto plain = peer.decrypt_frame(bytes_of(received->first));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->view(), frame.serialize()->view());
}

TEST(OpenRemoteMessage, OpensOneMessageAndRefusesTheRest) {
  auto desktop = cipher(RemoteRole::Desktop);
  auto peer = cipher(RemoteRole::Remote);
  auto from_peer = [&](std::string_view text) { return *peer.encrypt_frame(bytes_of(text)); };

  auto ping = open_remote_message(desktop, from_peer("{\"type\":\"ping\",\"ts_ms\":5} \t\r\n"));
  ASSERT_TRUE(ping);
  EXPECT_EQ(std::get<protocol::RemoteToDesktop::Ping>(ping->kind).ts_ms, 5u);

  for (std::string_view bad : {R"({"type":"ping","ts_ms":5} x)", R"({"type":"ping","ts_ms":5}{})",
                               "not json", R"({"type":"shout"})", ""}) {
    auto opened = open_remote_message(desktop, from_peer(bad));
    ASSERT_FALSE(opened) << bad;
    EXPECT_EQ(opened.error().display(), "invalid remote wire message payload") << bad;
  }
  // The cipher's own refusals pass through unchanged.
  const auto frame = from_peer(R"({"type":"stop"})");
  ASSERT_TRUE(open_remote_message(desktop, frame));
  EXPECT_EQ(open_remote_message(desktop, frame).error().kind(), RemoteError::Kind::Replay);
  auto looped = *cipher(RemoteRole::Desktop).encrypt_frame(bytes_of(R"({"type":"stop"})"));
  EXPECT_EQ(open_remote_message(desktop, looped).error().kind(),
            RemoteError::Kind::DirectionMismatch);
}

}  // namespace
}  // namespace kesu::device_agent::remote
