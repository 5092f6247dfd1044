#include "net/websocket.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>

#include "base/url/url.h"
#include "net/deadline.h"
#include "net/proxy_choice.h"
#include "net/route_memory.h"
#include "net/tls.h"

namespace kesu::proxy {
namespace {

// A completion handler marked as the continuation of the operation that completes it. Beast
// writes a large message as frames of the write buffer's size, each one write on the socket,
// and asks the final handler whether a frame's completion continues its operation; the
// coroutine's handler says no, so every frame that the socket took at once was queued for
// whichever worker woke next: with eight workers a 1.5 MB frame hopped threads a dozen times,
// each hop a futex wake and a cold cache. As a continuation the next frame follows on the
// thread that wrote the last one. Everything else the handler has (its executor, the strand;
// its allocator and cancellation slot) is the wrapped handler's.
template <class Handler>
struct ContinuingHandler {
  Handler handler;
  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }
  friend bool asio_handler_is_continuation(ContinuingHandler*) { return true; }
};

}  // namespace
}  // namespace kesu::proxy

namespace boost::asio {
template <template <typename, typename> class Associator, typename Handler,
          typename DefaultCandidate>
struct associator<Associator, kesu::proxy::ContinuingHandler<Handler>, DefaultCandidate> {
  using type = typename Associator<Handler, DefaultCandidate>::type;
  static type get(const kesu::proxy::ContinuingHandler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const kesu::proxy::ContinuingHandler<Handler>& h,
                  const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};
}  // namespace boost::asio

namespace kesu::proxy {
namespace {

using namespace std::chrono_literals;
namespace http = beast::http;

constexpr auto kFirstRouteCap = std::chrono::nanoseconds(8s);

WsConnectError failed() {
  return {WsConnectError::Failed{}};
}
WsConnectError timed_out() {
  return {WsConnectError::Timeout{}};
}
WsConnectError client_error(beast::error_code ec, std::optional<HandshakeReply> reply = {}) {
  return {WsConnectError::WebSocket{ec, std::move(reply)}};
}

struct Target {
  std::string host;  // as the URL serializes it (an IPv6 address in brackets)
  std::uint16_t port = 0;
};

std::expected<Target, WsConnectError> target_of(std::string_view url) {
  auto parsed = base::url::Url::parse(url);
  if (!parsed) return std::unexpected(failed());
  auto host = parsed->host();
  if (!host || host->empty()) return std::unexpected(failed());
  auto port = parsed->port();
  if (!port && parsed->scheme() == "ws") port = 80;
  if (!port && parsed->scheme() == "wss") port = 443;
  if (!port) return std::unexpected(failed());
  return Target{std::string(*host), *port};
}

bool valid_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

template <class Stream>
void apply_settings(Stream& ws, const WsSettings& settings) {
  if (settings.read_message_max) ws.read_message_max(*settings.read_message_max);
  if (settings.write_buffer_bytes) ws.write_buffer_bytes(*settings.write_buffer_bytes);
}

// The upgrade over a connected stream; the reply of a refused upgrade goes with the error.
template <class Stream>
asio::awaitable<std::expected<HandshakeReply, WsConnectError>> upgrade(
    Stream& ws, const WsHandshakeRequest& request, const WsSettings& settings) {
  apply_settings(ws, settings);
  const base::SecretString* authorization = &request.authorization;
  ws.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& r) {
    r.set("authorization", authorization->view());
  }));
  HandshakeReply reply;
  auto [ec] = co_await ws.async_handshake(reply, request.host, request.target,
                                          asio::as_tuple(asio::use_awaitable));
  // The request goes out once; the decorator must not outlive the header value it points to.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
  if (ec == websocket::error::upgrade_declined)
    co_return std::unexpected(client_error(ec, std::move(reply)));
  if (ec) co_return std::unexpected(client_error(ec));
  co_return reply;
}

// Closes the TCP socket at once unless the handshake succeeded: Beast's stream state may live a
// little longer than the stream (its timer), and a failed or cancelled connect must not keep the
// connection open meanwhile.
struct CloseUnlessKept {
  Tcp::socket* socket;
  ~CloseUnlessKept() {
    if (!socket) return;
    beast::error_code ignored;
    socket->close(ignored);
  }
};

// TLS (for wss) and the upgrade over a connected TCP stream.
asio::awaitable<WsConnectResult> handshake(Tcp::socket socket, WsHandshakeRequest request,
                                           WsSettings settings) {
  if (!request.tls) {
    auto ws = std::make_unique<WsConnection::PlainStream>(std::move(socket));
    CloseUnlessKept guard{&beast::get_lowest_layer(*ws)};
    auto reply = co_await upgrade(*ws, request, settings);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    guard.socket = nullptr;
    co_return WsConnection(std::move(ws), std::move(*reply));
  }
  auto context = tls_client_context();
  if (!context) co_return std::unexpected(client_error(asio::ssl::error::unspecified_system_error));
  auto ws = std::make_unique<WsConnection::TlsStream>(std::move(socket), **context);
  CloseUnlessKept guard{&beast::get_lowest_layer(*ws)};
  if (!prepare_tls_client(ws->next_layer().native_handle(), request.tls_host))
    co_return std::unexpected(client_error(asio::error::invalid_argument));
  auto [ec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client,
                                                        asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(client_error(ec));
  auto reply = co_await upgrade(*ws, request, settings);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  guard.socket = nullptr;
  co_return WsConnection(std::move(*context), std::move(ws), std::move(*reply));
}

asio::awaitable<WsConnectResult> direct_steps(base::async::Runtime& runtime, Target target,
                                              WsHandshakeRequest request, WsSettings settings,
                                              std::chrono::nanoseconds limit) {
  auto socket = co_await tcp_connect_with_timeout(runtime, target.host, target.port, limit);
  if (!socket)
    co_return std::unexpected(socket.error() == kConnectTimeout ? timed_out() : failed());
  co_return co_await handshake(std::move(*socket), std::move(request), settings);
}

asio::awaitable<WsConnectResult> proxy_steps(base::async::Runtime& runtime, std::string proxy,
                                             Target target, WsHandshakeRequest request,
                                             WsSettings settings, std::chrono::nanoseconds limit) {
  auto tunnel =
      co_await proxy_connect_tunnel(runtime, std::move(proxy), target.host, target.port, limit);
  if (!tunnel) co_return std::unexpected(failed());
  co_return co_await handshake(std::move(*tunnel), std::move(request), settings);
}

asio::awaitable<WsConnectResult> run_route(base::async::Runtime& runtime, WsRoute route,
                                           const std::string& url,
                                           const base::SecretString& authorization,
                                           std::chrono::nanoseconds limit,
                                           const WsSettings& settings,
                                           const std::vector<std::string>& candidates) {
  if (route == WsRoute::direct)
    co_return co_await connect_websocket_direct(runtime, url, authorization.clone(), limit,
                                                settings);
  co_return co_await connect_websocket_via_proxy(runtime, url, authorization.clone(), limit,
                                                 settings, candidates);
}

std::chrono::nanoseconds elapsed_since(Clock::time_point start) {
  return std::chrono::nanoseconds(Clock::now() - start);
}

}  // namespace

WsConnection::WsConnection(std::unique_ptr<PlainStream> stream, HandshakeReply reply)
    : stream_(std::move(stream)), reply_(std::move(reply)) {}

WsConnection::WsConnection(std::shared_ptr<asio::ssl::context> tls,
                           std::unique_ptr<TlsStream> stream, HandshakeReply reply)
    : tls_(std::move(tls)), stream_(std::move(stream)), reply_(std::move(reply)) {}

Tcp::socket& WsConnection::socket() {
  return visit([](auto& ws) -> Tcp::socket& { return beast::get_lowest_layer(ws); });
}

asio::awaitable<std::expected<std::size_t, beast::error_code>> WsConnection::read(
    beast::flat_buffer& buffer) {
  auto [ec, n] = co_await visit(
      [&](auto& ws) { return ws.async_read(buffer, asio::as_tuple(asio::use_awaitable)); });
  if (ec) co_return std::unexpected(ec);
  co_return n;
}

asio::awaitable<std::expected<void, beast::error_code>> WsConnection::write(
    std::string_view message, bool binary) {
  auto [ec, n] = co_await visit([&](auto& ws) {
    ws.binary(binary);
    auto token = asio::as_tuple(asio::use_awaitable);
    return asio::async_initiate<decltype(token), void(beast::error_code, std::size_t)>(
        [&ws](auto handler, asio::const_buffer bytes) {
          ws.async_write(bytes, ContinuingHandler<decltype(handler)>{std::move(handler)});
        },
        token, asio::buffer(message.data(), message.size()));
  });
  if (ec) co_return std::unexpected(ec);
  co_return std::expected<void, beast::error_code>{};
}

asio::awaitable<std::expected<void, beast::error_code>> WsConnection::close(
    websocket::close_reason reason) {
  auto [ec] = co_await visit(
      [&](auto& ws) { return ws.async_close(reason, asio::as_tuple(asio::use_awaitable)); });
  if (ec) co_return std::unexpected(ec);
  co_return std::expected<void, beast::error_code>{};
}

std::expected<WsHandshakeRequest, WsConnectError> websocket_request_with_authorization(
    std::string_view url, std::string_view authorization) {
  auto parsed = base::url::Url::parse(url);
  const bool websocket_url = parsed && (parsed->scheme() == "ws" || parsed->scheme() == "wss") &&
                             parsed->host() && !parsed->host()->empty();
  if (!websocket_url) return std::unexpected(client_error(asio::error::invalid_argument));
  if (!valid_header_value(authorization)) return std::unexpected(failed());
  WsHandshakeRequest r;
  r.host = std::string(*parsed->host());
  r.tls_host = r.host;
  if (auto port = parsed->port()) r.host += ":" + std::to_string(*port);
  r.target = std::string(parsed->path());
  if (auto query = parsed->query()) r.target += "?" + std::string(*query);
  r.tls = parsed->scheme() == "wss";
  r.authorization = base::SecretString::from(authorization);
  return r;
}

bool is_service_auth_rejection(const WsConnectError& error) {
  const auto* ws = std::get_if<WsConnectError::WebSocket>(&error.kind);
  if (!ws || !ws->reply) return false;
  const auto status = ws->reply->result_int();
  if (status != 401 && status != 403) return false;
  const auto it = ws->reply->find(http::field::content_type);
  if (it == ws->reply->end()) return true;
  const std::string_view value(it->value().data(), it->value().size());
  std::string lower;
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return true;
    lower.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : c);
  }
  return lower.find("text/html") == std::string::npos &&
         lower.find("application/xhtml") == std::string::npos;
}

asio::awaitable<WsConnectResult> connect_websocket_direct(base::async::Runtime& runtime,
                                                          std::string url,
                                                          base::SecretString authorization,
                                                          std::chrono::nanoseconds limit,
                                                          WsSettings settings) {
  auto target = target_of(url);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto request = websocket_request_with_authorization(url, authorization.view());
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto done = co_await within(
      deadline_after(limit),
      direct_steps(runtime, std::move(*target), std::move(*request), settings, limit));
  if (!done) co_return std::unexpected(timed_out());
  if (*done) done->value().set_routes(WsRoute::direct, WsRoute::direct);
  co_return std::move(*done);
}

asio::awaitable<WsConnectResult> connect_websocket_via_proxy(
    base::async::Runtime& runtime, std::string url, base::SecretString authorization,
    std::chrono::nanoseconds limit, WsSettings settings, std::vector<std::string> candidates) {
  const auto start = Clock::now();
  auto target = target_of(url);
  if (!target) co_return std::unexpected(std::move(target.error()));
  WsConnectResult last = std::unexpected(failed());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto elapsed = elapsed_since(start);
    if (elapsed >= limit) co_return std::unexpected(timed_out());
    const auto share = (limit - elapsed) / static_cast<std::int64_t>(candidates.size() - i);
    auto request = websocket_request_with_authorization(url, authorization.view());
    if (!request) {
      last = std::unexpected(std::move(request.error()));
      continue;
    }
    auto done = co_await within(
        deadline_after(share),
        proxy_steps(runtime, candidates[i], *target, std::move(*request), settings, share));
    last = done ? std::move(*done) : WsConnectResult(std::unexpected(timed_out()));
    if (last) {
      last->set_routes(WsRoute::proxy, WsRoute::proxy);
      co_return last;
    }
    if (is_service_auth_rejection(last.error())) co_return last;
  }
  co_return last;
}

asio::awaitable<WsConnectResult> connect_websocket(base::async::Runtime& runtime, std::string url,
                                                   base::SecretString authorization,
                                                   std::chrono::nanoseconds limit,
                                                   WsSettings settings, bool proxy_loopback) {
  auto target = target_of(url);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto candidates = resolve_proxy_for(target->host, target->port, proxy_loopback);
  if (candidates.empty()) {
    auto done =
        co_await connect_websocket_direct(runtime, url, std::move(authorization), limit, settings);
    if (done) record_proxy_outcome(target->host, false);
    co_return done;
  }

  const bool proxy_first = prefers_proxy_route(target->host);
  const auto first = proxy_first ? WsRoute::proxy : WsRoute::direct;
  const auto second = proxy_first ? WsRoute::direct : WsRoute::proxy;
  const auto start = Clock::now();
  auto done = co_await run_route(runtime, first, url, authorization,
                                 std::min(limit / 2, kFirstRouteCap), settings, candidates);
  if (done || is_service_auth_rejection(done.error())) co_return done;
  const auto elapsed = elapsed_since(start);
  if (elapsed >= limit) co_return done;
  done = co_await run_route(runtime, second, url, authorization, limit - elapsed, settings,
                            candidates);
  if (done) {
    record_proxy_outcome(target->host, !proxy_first);
    done->set_routes(first, second);
  }
  co_return done;
}

}  // namespace kesu::proxy
