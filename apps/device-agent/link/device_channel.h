// One WebSocket of the device link (the control channel, the frames channel, later the relay and
// the frame lanes) and the operations on it: opening it with the agent's Hello and the service's
// Welcome (connect_channel), sending control messages and pings, closing it politely.
//
//   auto opened = co_await connect_channel(rt, {endpoint, allow_loopback, kControlPath,
//                                               kControlMessageLimit}, token, hello);
//   if (!opened) return opened.error();        // "tls_required", "connect_failed", ...
//   auto& channel = opened->channel;
//   auto which = co_await select(channel.next(), stop);   // what the service sent: a branch
//   auto sent = co_await send_control_message(channel, {ControlClientMessage::Pong{}});
//
// A DeviceChannel reads its WebSocket all the time on a strand of its own and queues what
// arrives (messages, pings, pongs, the close, the end), so that the owner can wait for it beside
// other things; every write runs on that strand too, so the owner may move the channel between
// tasks. Beast answers pings itself. Dropping the channel closes the connection at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "device-agent/link/end_reasons.h"
#include "device-link/device_link.h"
#include "device-link/protocol/control_client.h"
#include "device-link/protocol/welcome.h"
#include "net/websocket.h"

namespace kesu::device_agent::link {

namespace asio = base::async::asio;
using namespace std::chrono_literals;

inline constexpr std::string_view kControlPath = "/v1/device/control";
inline constexpr std::string_view kFramesPath = "/v1/device/frames";
inline constexpr std::uint64_t kControlMessageLimit = 262'144;
inline constexpr std::uint64_t kFramesMessageLimit = 50'331'648;

inline constexpr auto kConnectLimit = 20s;
inline constexpr auto kSendLimit = 12s;        // control messages, Hello, pings and pongs
inline constexpr auto kWelcomeWait = 30s;      // renewed by every ping or pong
inline constexpr auto kPoliteCloseLimit = 2s;  // close_channel
inline constexpr std::size_t kSocketBufferBytes = 131'072;

// What arrived on a channel, in order.
struct Incoming {
  enum class Kind : std::uint8_t { text, binary, ping, pong, close, ended };
  Kind kind = Kind::ended;
  std::string payload;              // a message's data, a ping's or pong's payload
  std::optional<CloseFrame> close;  // Kind::close: the frame; none for an empty close
};

class DeviceChannel {
 public:
  DeviceChannel() = default;  // holds no connection
  // Takes an open WebSocket over and starts reading it.
  DeviceChannel(asio::any_io_executor executor, proxy::WsConnection connection);
  DeviceChannel(DeviceChannel&&) noexcept = default;
  DeviceChannel& operator=(DeviceChannel&& other) noexcept;
  DeviceChannel(const DeviceChannel&) = delete;
  DeviceChannel& operator=(const DeviceChannel&) = delete;
  ~DeviceChannel();

  [[nodiscard]] bool is_open() const { return core_ != nullptr; }

  // The next arrival: none once the channel has ended (its end was taken already).
  [[nodiscard]] base::async::Receiver<Incoming>::Recv next() { return incoming_->recv(); }

  // One text message; Beast's error when it fails. No time limit of its own.
  [[nodiscard]] asio::awaitable<std::expected<void, proxy::beast::error_code>> write_text(
      std::string text);
  // One binary message (a frames-channel message); the text becomes the payload, uncopied.
  [[nodiscard]] asio::awaitable<std::expected<void, proxy::beast::error_code>> write_binary(
      std::string data);
  // The same from a shared buffer, which stays alive until the write has ended (a lane chunk,
  // which may go back to its queue while a timed-out write still holds it).
  [[nodiscard]] asio::awaitable<std::expected<void, proxy::beast::error_code>> write_binary(
      std::shared_ptr<const std::string> data);
  // The same from bytes taken over uncopied (a sealed remote message).
  [[nodiscard]] asio::awaitable<std::expected<void, proxy::beast::error_code>> write_binary(
      std::vector<std::uint8_t> data);
  [[nodiscard]] asio::awaitable<std::expected<void, proxy::beast::error_code>> ping(
      std::string payload);
  // Sends a close frame with an empty payload (no status code) and waits for the handshake; a
  // close its caller gives up on (cancels) ends the connection at once.
  [[nodiscard]] asio::awaitable<std::expected<void, proxy::beast::error_code>> close();
  // Closes the connection at once, without a close frame; the channel then holds nothing.
  void drop();

  // The connection and its strand, shared with the reading and writing coroutines.
  struct Core;

 private:
  std::shared_ptr<Core> core_;
  std::unique_ptr<base::async::Receiver<Incoming>> incoming_;
};

// What opens one channel.
struct ChannelTarget {
  std::string endpoint;  // the configuration's endpoint (http, https, ws or wss)
  bool allow_loopback_development = false;
  std::string_view path;  // replaces the endpoint's path
  std::uint64_t message_limit = 0;
};

struct OpenedChannel {
  DeviceChannel channel;
  device_link::protocol::Welcome welcome;
};

// Validates the endpoint ("tls_required"), opens the WebSocket with "Bearer TOKEN" within 20 s
// ("connect_timeout"; an upgrade refused with 401 "invalid_device_token", with 403
// "release_not_available", unless its content type names text/html; "connect_failed" for
// everything else), sends the Hello and waits for the Welcome (their codes), and accepts it only
// for protocol 4 and the Hello's session id ("invalid_session_welcome"). A failure leaves no
// connection open. The token and the Hello are held by the attempt itself, so that an attempt
// spawned as a task of its own may outlive its caller's frame while it is being aborted.
[[nodiscard]] asio::awaitable<std::expected<OpenedChannel, std::string>> connect_channel(
    base::async::Runtime& runtime, ChannelTarget target,
    std::shared_ptr<const device_link::SecretToken> token, device_link::protocol::Hello hello);

// The reason code of a refused or failed WebSocket connect (exposed for tests).
[[nodiscard]] std::string connect_failure_code(const proxy::WsConnectError& error);

// Sends the Hello within 12 s: "protocol_encode_failed" or "link_disconnected".
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> write_hello(
    DeviceChannel& channel, const device_link::protocol::Hello& hello);

// The first message, read as a Welcome, waiting up to 30 s (renewed by every ping or pong):
// "link_timeout", "link_disconnected", "invalid_protocol_message", or the end reason of a close
// frame (logged in the device's error log first).
[[nodiscard]] asio::awaitable<std::expected<device_link::protocol::Welcome, std::string>>
read_welcome(DeviceChannel& channel, std::string device_id);

// One control message within 12 s: "protocol_encode_failed" or "link_disconnected".
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> send_control_message(
    DeviceChannel& channel, device_link::protocol::ControlClientMessage message);

// One ping with an empty payload within `limit`: "link_disconnected" when it fails.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> send_link_ping(
    DeviceChannel& channel, std::chrono::nanoseconds limit);

// Gives a channel up politely: the close message within `limit`, then the connection is dropped
// whatever happened.
[[nodiscard]] asio::awaitable<void> close_channel(DeviceChannel channel,
                                                  std::chrono::nanoseconds limit);

}  // namespace kesu::device_agent::link
