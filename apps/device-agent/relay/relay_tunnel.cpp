#include "device-agent/relay/relay_tunnel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "net/deadline.h"
#include "net/route_memory.h"
#include "net/tunnel.h"

namespace kesu::device_agent::relay {

namespace {

using proxy::Tcp;

asio::awaitable<bool> queue_status(const RelaySender& sender, protocol::RelayClientMessage reply) {
  co_return co_await relay_queue(sender, relay_text_message(reply));
}

// One route within limit: a tunnel through the proxies, or a direct connection.
asio::awaitable<proxy::ConnectResult> connect_route(base::async::Runtime& runtime, bool via_proxy,
                                                    const std::vector<std::string>& proxies,
                                                    const std::string& host, std::uint16_t port,
                                                    std::chrono::nanoseconds limit) {
  if (via_proxy)
    co_return co_await proxy::connect_tunnel_with_timeout(runtime, proxies, host, port, limit);
  co_return co_await proxy::tcp_connect_with_timeout(runtime, host, port, limit);
}

// Direct when no proxy applies; otherwise the remembered route first within its share of the
// limit, then the other one with what is left, remembering a fallback that worked.
asio::awaitable<proxy::ConnectResult> connect_provider(base::async::Runtime& runtime,
                                                       const std::string& host, std::uint16_t port,
                                                       const TunnelLimits& limits) {
  const auto start = Clock::now();
  auto proxies = proxy::resolve_proxy_for(host, port, /*proxy_loopback=*/false);
  if (proxies.empty()) {
    auto direct = co_await proxy::tcp_connect_with_timeout(runtime, host, port, limits.connect);
    if (direct) proxy::record_proxy_outcome(host, false);
    co_return direct;
  }
  const bool proxy_first = proxy::prefers_proxy_route(host);
  const auto first_limit = std::min(limits.first_route, limits.connect / 2);
  auto first = co_await connect_route(runtime, proxy_first, proxies, host, port, first_limit);
  if (first) co_return first;
  const auto spent = Clock::now() - start;
  if (spent >= limits.connect) co_return first;
  const auto remaining =
      std::chrono::duration_cast<std::chrono::nanoseconds>(limits.connect - spent);
  auto second = co_await connect_route(runtime, !proxy_first, proxies, host, port, remaining);
  if (second) proxy::record_proxy_outcome(host, !proxy_first);
  co_return second;
}

// Provider to relay: one read, one frame, queued before the next read.
asio::awaitable<void> provider_to_relay(Tcp::socket& socket, std::uint64_t stream,
                                        const RelaySender& sender,
                                        std::chrono::nanoseconds read_limit) {
  std::vector<char> buffer(kMaxFrameData);
  for (;;) {
    auto read = co_await proxy::within(
        proxy::deadline_after(read_limit),
        socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable)));
    if (!read) co_return;
    auto [error, n] = *read;
    if (error || n == 0) co_return;
    auto frame = relay_binary_frame(stream, std::span(buffer.data(), n));
    if (!co_await relay_queue(sender, std::move(frame))) co_return;
  }
}

// Relay to provider: each chunk written whole within the write limit; the end of the input or a
// failed write shuts the sending side down.
asio::awaitable<void> relay_to_provider(Tcp::socket& socket, StreamInput& input,
                                        std::chrono::nanoseconds write_limit) {
  for (;;) {
    auto chunk = co_await stream_input_recv(input);
    if (!chunk) break;
    auto written = co_await proxy::within(
        proxy::deadline_after(write_limit),
        asio::async_write(socket, asio::buffer(*chunk), asio::as_tuple(asio::use_awaitable)));
    if (!written || std::get<0>(*written)) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(Tcp::socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<void> relay_tunnel_task(base::async::Runtime& runtime, std::uint64_t stream,
                                        std::string host, std::uint16_t port, StreamInput input,
                                        RelaySender sender, TunnelLimits limits) {
  auto connected = co_await connect_provider(runtime, host, port, limits);
  if (!connected) {
    protocol::RelayClientMessage failed{
        protocol::RelayClientMessage::OpenFailed{stream, std::string(kProviderUnreachable)}};
    (void)co_await queue_status(sender, std::move(failed));
    co_return;
  }
  Tcp::socket socket = std::move(*connected);
  boost::system::error_code ignored;
  socket.set_option(Tcp::no_delay(true), ignored);
  protocol::RelayClientMessage opened{protocol::RelayClientMessage::Opened{stream}};
  if (!co_await queue_status(sender, std::move(opened))) co_return;

  // Both directions at once; the first to end cancels the other where it waits.
  auto ex = co_await asio::this_coro::executor;
  auto up =
      asio::co_spawn(ex, provider_to_relay(socket, stream, sender, limits.read), asio::deferred);
  auto down = asio::co_spawn(ex, relay_to_provider(socket, input, limits.write), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(up), std::move(down));
  (void)co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

  protocol::RelayClientMessage closed{protocol::RelayClientMessage::Closed{stream}};
  (void)co_await queue_status(sender, std::move(closed));
  socket.shutdown(Tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

}  // namespace kesu::device_agent::relay
