// The one way the agent opens a WebSocket (device-link channels, frame lanes, the relay, remote
// control): directly or through the proxies the proxy choice names, over TLS for wss, with the
// "authorization" header, within one time limit, trying the route the route memory prefers
// first and the other one when the first fails in time.
//
//   auto ws = co_await kesu::proxy::connect_websocket(
//       rt, "wss://svc.example/v1/device/control", SecretString::from("Bearer " + token), 20s,
//       {.read_message_max = 16 << 20}, /*proxy_loopback=*/false);
//   if (!ws) {
//     if (kesu::proxy::is_service_auth_rejection(ws.error())) stop();   // 401/403 from the service
//     ...                                 // WsConnectError: WebSocket (with the HTTP reply of a
//   }                                     // refused upgrade), Timeout or Failed
//   co_await ws->write("hello", /*binary=*/false);
//
// With proxies configured, the first route (direct unless the memory says proxy) gets
// min(limit / 2, 8 s); when it fails, and the failure is not the service refusing the
// credentials, the other route gets what is left, and a success there is remembered for the host.
// A connect that is cancelled closes whatever it opened and records nothing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/async/runtime.h"
#include "base/secret.h"
#include "net/tunnel.h"

namespace kesu::proxy {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// The server's answer to the upgrade request (status, headers and body).
using HandshakeReply = beast::http::response<beast::http::string_body>;

// What the caller chooses for the WebSocket client, handed to it unchanged.
struct WsSettings {
  std::optional<std::uint64_t> read_message_max;  // largest incoming message (and so frame)
  std::optional<std::size_t> write_buffer_bytes;  // outgoing frames are cut to this size
};

enum class WsRoute { direct, proxy };

struct WsConnectError {
  // The WebSocket client's own failure: input/output, TLS, protocol, a URL that is not a
  // WebSocket URL; `reply` is set when the server answered the upgrade with another HTTP status.
  struct WebSocket {
    beast::error_code error;
    std::optional<HandshakeReply> reply;
  };
  struct Timeout {};  // the time limit ran out
  struct Failed {};   // bad URL or header value, TCP connect or tunnel failed
  using Kind = std::variant<WebSocket, Timeout, Failed>;
  Kind kind = Failed{};
};

// An open WebSocket, over TCP for ws and over TLS for wss, possibly through a proxy tunnel, with
// the server's handshake reply. One task at a time may use it.
class WsConnection {
 public:
  using PlainStream = websocket::stream<Tcp::socket>;
  using TlsStream = websocket::stream<asio::ssl::stream<Tcp::socket>>;

  WsConnection(std::unique_ptr<PlainStream> stream, HandshakeReply reply);
  WsConnection(std::shared_ptr<asio::ssl::context> tls, std::unique_ptr<TlsStream> stream,
               HandshakeReply reply);
  WsConnection(WsConnection&&) noexcept = default;
  WsConnection& operator=(WsConnection&&) noexcept = default;

  [[nodiscard]] const HandshakeReply& handshake_reply() const { return reply_; }
  [[nodiscard]] bool is_tls() const { return stream_.index() == 1; }
  // The route tried first and the one that connected.
  [[nodiscard]] WsRoute first_route() const { return first_route_; }
  [[nodiscard]] WsRoute route() const { return route_; }
  void set_routes(WsRoute first, WsRoute used) {
    first_route_ = first;
    route_ = used;
  }

  // Calls f with Beast's stream (PlainStream& or TlsStream&).
  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit([&](auto& s) -> decltype(auto) { return std::forward<F>(f)(*s); }, stream_);
  }
  // The TCP socket under everything (to shut it down at once).
  [[nodiscard]] Tcp::socket& socket();

  // One whole message appended to buffer; its size, or Beast's error.
  [[nodiscard]] asio::awaitable<std::expected<std::size_t, beast::error_code>> read(
      beast::flat_buffer& buffer);
  [[nodiscard]] asio::awaitable<std::expected<void, beast::error_code>> write(
      std::string_view message, bool binary);
  [[nodiscard]] asio::awaitable<std::expected<void, beast::error_code>> close(
      websocket::close_reason reason);

 private:
  std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that uses it
  std::variant<std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>> stream_;
  HandshakeReply reply_;
  WsRoute first_route_ = WsRoute::direct;
  WsRoute route_ = WsRoute::direct;
};

using WsConnectResult = std::expected<WsConnection, WsConnectError>;

// The upgrade request for url with the "authorization" header (which replaces any other).
struct WsHandshakeRequest {
  std::string host;      // the Host header: host, and ":port" when not the default
  std::string target;    // path and query
  bool tls = false;      // wss
  std::string tls_host;  // the name or address the certificate must hold
  base::SecretString authorization;
};
// Failed when the value holds a control byte other than tab; the WebSocket client's error when
// the URL is not a ws or wss URL with a host.
[[nodiscard]] std::expected<WsHandshakeRequest, WsConnectError>
websocket_request_with_authorization(std::string_view url, std::string_view authorization);

// True only for an upgrade refused with 401 or 403 whose content type is not HTML (no
// content-type, one with a byte outside tab and printable ASCII, or one naming neither
// "text/html" nor "application/xhtml"): the service refusing the credentials, as opposed to a
// proxy's or captive portal's page.
[[nodiscard]] bool is_service_auth_rejection(const WsConnectError& error);

[[nodiscard]] asio::awaitable<WsConnectResult> connect_websocket(
    base::async::Runtime& runtime, std::string url, base::SecretString authorization,
    std::chrono::nanoseconds limit, WsSettings settings, bool proxy_loopback);

// The direct route: TCP connect and handshake within limit.
[[nodiscard]] asio::awaitable<WsConnectResult> connect_websocket_direct(
    base::async::Runtime& runtime, std::string url, base::SecretString authorization,
    std::chrono::nanoseconds limit, WsSettings settings);

// The proxy route: the candidates in order, each untried one keeping an equal share of the time
// left; a service rejection ends it at once, any other failure moves on to the next candidate.
[[nodiscard]] asio::awaitable<WsConnectResult> connect_websocket_via_proxy(
    base::async::Runtime& runtime, std::string url, base::SecretString authorization,
    std::chrono::nanoseconds limit, WsSettings settings, std::vector<std::string> candidates);

}  // namespace kesu::proxy
