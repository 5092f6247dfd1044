// The agent's own TCP connections (for WebSockets and relay tunnels): a connect that resolves a
// name and tries its addresses in a staggered way within one time limit, a tunnel through one
// HTTP CONNECT or SOCKS5 proxy, and a tunnel through the first of several proxies that works.
//
//   auto stream = co_await kesu::proxy::tcp_connect_with_timeout(rt, "svc.example", 443, 10s);
//   auto tunnel = co_await kesu::proxy::connect_tunnel_with_timeout(
//       rt, kesu::proxy::resolve_proxy_for("svc.example", 443, false), "svc.example", 443, 10s);
//   if (!tunnel) log(tunnel.error());   // a reason code below, e.g. "proxy_connect_timeout"
//
// A tunnel is the stream to the proxy, positioned right after the proxy's answer: the next
// bytes belong to the destination. Every failure is one reason code; the system's own error is
// not passed on. Cancelling a call (an outer time limit, an aborted task) closes every socket it
// opened. The runtime's blocking pool runs the system resolver.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/runtime.h"
#include "base/secret.h"

namespace kesu::proxy {

namespace asio = base::async::asio;
using Tcp = asio::ip::tcp;

// Empty host, resolution failed or gave nothing, every attempt failed.
inline constexpr std::string_view kConnectFailed = "connect_failed";
// The time limit ran out (resolution included).
inline constexpr std::string_view kConnectTimeout = "connect_timeout";
// The proxy URL does not parse, has no host, or its SOCKS user name or password is over 255 bytes.
inline constexpr std::string_view kInvalidProxyUrl = "invalid_proxy_url";
// The proxy URL's scheme is none of http, socks, socks5, socks5h.
inline constexpr std::string_view kUnsupportedProxyScheme = "unsupported_proxy_scheme";
// The destination host is empty, holds NUL, tab, line feed, carriage return or space, or (SOCKS)
// is a name longer than 255 bytes.
inline constexpr std::string_view kInvalidTargetHost = "invalid_target_host";
// The proxy could not be reached, refused or failed the exchange, or no candidate was given.
inline constexpr std::string_view kProxyConnectFailed = "proxy_connect_failed";
// The time limit ran out.
inline constexpr std::string_view kProxyConnectTimeout = "proxy_connect_timeout";

using ConnectResult = std::expected<Tcp::socket, std::string>;

// Resolves host (an IP literal is used as it is; brackets are ignored) and connects within
// limit. With several addresses (IPv6 and IPv4 interleaved, IPv6 first) a new attempt starts
// whenever one fails and after every 250 ms without an outcome; the first success wins. The
// stream gets TCP_NODELAY and keepalive (15 s idle, 5 s between probes). A limit too large to add
// to the clock means no limit.
[[nodiscard]] asio::awaitable<ConnectResult> tcp_connect_with_timeout(
    base::async::Runtime& runtime, std::string host, std::uint16_t port,
    std::chrono::nanoseconds limit);

// A tunnel to host:port through one proxy ("http://[user:pass@]proxy[:80]" for CONNECT;
// "socks://", "socks5://" or "socks5h://" with port 1080 by default for SOCKS5, the name always
// resolved by the proxy), connect and exchange within limit.
[[nodiscard]] asio::awaitable<ConnectResult> proxy_connect_tunnel(base::async::Runtime& runtime,
                                                                  std::string proxy_url,
                                                                  std::string host,
                                                                  std::uint16_t port,
                                                                  std::chrono::nanoseconds limit);

// Tries the candidates in order within one limit, each untried candidate keeping an equal share
// of the time left; the first tunnel wins, else the last failure is the answer.
[[nodiscard]] asio::awaitable<ConnectResult> connect_tunnel_with_timeout(
    base::async::Runtime& runtime, std::vector<std::string> candidates, std::string host,
    std::uint16_t port, std::chrono::nanoseconds limit);

// The steps of tcp_connect_with_timeout after resolution, for callers with addresses of their
// own: IPv6 first, then alternating families, each family in the given order ...
[[nodiscard]] std::vector<Tcp::endpoint> interleave_address_families(
    const std::vector<Tcp::endpoint>& addresses);
// ... and the staggered attempts over them, without a limit and without tuning the stream.
[[nodiscard]] asio::awaitable<ConnectResult> connect_staggered(
    std::vector<Tcp::endpoint> addresses);

// "host:port", an IPv6 host in square brackets ("[2001:db8::1]:443").
[[nodiscard]] std::string format_host_port(std::string_view host, std::uint16_t port);
// "%" and two hexadecimal digits become that byte; any other "%" stays.
[[nodiscard]] base::SecretBytes percent_decode_bytes(std::string_view text);
// "socks", "socks5" or "socks5h", ignoring ASCII case.
[[nodiscard]] bool is_socks_scheme(std::string_view scheme);
// Keepalive on, 15 s idle before the first probe, 5 s between probes; failures are ignored.
void apply_tcp_keepalive(Tcp::socket& socket);

}  // namespace kesu::proxy
