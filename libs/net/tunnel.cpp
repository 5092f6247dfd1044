#include "net/tunnel.h"

#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>

#include "base/base64.h"
#include "base/text.h"
#include "base/url/url.h"
#include "net/address.h"
#include "net/deadline.h"

namespace kesu::proxy {
namespace {

using namespace std::chrono_literals;
using base::text::trim;
using boost::system::error_code;

constexpr auto kStagger = 250ms;
constexpr std::size_t kMaxConnectAnswer = 8192;

std::unexpected<std::string> fail(std::string_view code) {
  return std::unexpected(std::string(code));
}

std::string_view strip_brackets(std::string_view s) {
  while (!s.empty() && s.front() == '[') s.remove_prefix(1);
  while (!s.empty() && s.back() == ']') s.remove_suffix(1);
  return s;
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The system resolver, on the blocking pool; an empty list when it fails.
std::vector<Tcp::endpoint> resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const auto service = std::to_string(port);
  std::vector<Tcp::endpoint> out;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return out;
  for (auto* a = list; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    Tcp::endpoint ep;
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    out.push_back(ep);
  }
  ::freeaddrinfo(list);
  return out;
}

// The attempts of one staggered connect. Everything runs on the connecting task's strand.
struct Race {
  explicit Race(asio::any_io_executor ex) : wake(std::move(ex)) {}
  asio::steady_timer wake;                        // cancelled when an attempt ends
  std::deque<asio::cancellation_signal> signals;  // one per attempt (stable addresses)
  std::size_t running = 0;
  std::size_t failures = 0;  // ended in failure, not yet answered by a new attempt
  std::optional<Tcp::socket> winner;
  bool over = false;  // the connect has returned: late successes are closed
};

asio::awaitable<std::optional<Tcp::socket>> attempt(Tcp::endpoint endpoint) {
  Tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::move(socket);
}

void start_attempt(const std::shared_ptr<Race>& race, asio::any_io_executor ex,
                   Tcp::endpoint endpoint) {
  auto& signal = race->signals.emplace_back();
  ++race->running;
  asio::co_spawn(ex, attempt(endpoint),
                 asio::bind_cancellation_slot(
                     signal.slot(), [race](std::exception_ptr e, std::optional<Tcp::socket> s) {
                       --race->running;
                       if (!e && s && !race->over && !race->winner) {
                         race->winner = std::move(s);
                       } else if (!s || e) {
                         ++race->failures;
                       }
                       race->wake.cancel();
                     }));
}

void tune(Tcp::socket& socket) {
  error_code ignored;
  socket.set_option(Tcp::no_delay(true), ignored);
  apply_tcp_keepalive(socket);
}

asio::awaitable<ConnectResult> resolve_and_connect(base::async::Runtime& runtime, std::string host,
                                                   std::uint16_t port) {
  std::vector<Tcp::endpoint> addresses;
  if (auto ip = parse_ip_address(host)) {
    const auto address = ip->v6 ? asio::ip::address(asio::ip::address_v6(ip->bytes))
                                : asio::ip::address(asio::ip::address_v4(
                                      {ip->bytes[0], ip->bytes[1], ip->bytes[2], ip->bytes[3]}));
    addresses.emplace_back(address, port);
  } else {
    auto task = runtime.spawn_blocking([host, port] { return resolve(host, port); });
    struct SkipIfNotStarted {
      base::async::Task<std::vector<Tcp::endpoint>>& task;
      ~SkipIfNotStarted() { task.abort(); }
    } skip{task};
    auto resolved = co_await task.join();
    if (!resolved || resolved->empty()) co_return fail(kConnectFailed);
    addresses = interleave_address_families(*resolved);
  }
  auto connected = co_await connect_staggered(std::move(addresses));
  if (connected) tune(*connected);
  co_return connected;
}

// User name and password of a proxy URL, percent-decoded.
struct Credentials {
  base::SecretBytes user;
  base::SecretBytes password;
};

std::optional<Credentials> credentials_of(const base::url::Url& url) {
  if (url.username().empty() && url.password().empty()) return std::nullopt;
  return Credentials{percent_decode_bytes(url.username()), percent_decode_bytes(url.password())};
}

void append(base::SecretBytes& out, std::string_view text) {
  out.append({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// The one temporary holding the encoding is wiped.
void append_base64(base::SecretBytes& out, std::span<const std::uint8_t> bytes) {
  std::string encoded;
  encoded.reserve(base::base64::standard_length(bytes.size()));
  base::base64::append_standard(encoded, bytes);
  append(out, encoded);
  base::secure_wipe(encoded.data(), encoded.size());
}

template <class Buffers>
asio::awaitable<bool> write_all(Tcp::socket& socket, const Buffers& buffers) {
  auto [ec, n] = co_await asio::async_write(socket, buffers, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<bool> read_exactly(Tcp::socket& socket, std::span<std::uint8_t> into) {
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(into.data(), into.size()),
                                           asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

bool connect_status_ok(std::string_view answer) {
  const auto line = answer.substr(0, answer.find("\r\n"));
  if (!base::text::is_valid_utf8(line)) return false;
  if (!line.starts_with("HTTP/1.1 ") && !line.starts_with("HTTP/1.0 ")) return false;
  const auto rest = line.substr(9);
  return rest.starts_with("200") && (rest.size() == 3 || rest[3] == ' ');
}

// CONNECT host:port; the answer is read one byte at a time so that no destination byte is taken.
asio::awaitable<std::expected<void, std::string>> http_connect(
    Tcp::socket& socket, std::string_view host, std::uint16_t port,
    const std::optional<Credentials>& credentials) {
  const auto authority = format_host_port(host, port);
  base::SecretBytes request;
  request.reserve(256);
  append(request, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                      "\r\nProxy-Connection: Keep-Alive\r\n");
  if (credentials) {
    base::SecretBytes pair = credentials->user.clone();
    pair.push_back(':');
    pair.append(credentials->password.span());
    append(request, "Proxy-Authorization: Basic ");
    append_base64(request, pair.span());
    append(request, "\r\n");
  }
  append(request, "\r\n");
  if (!co_await write_all(socket, asio::buffer(request.data(), request.size())))
    co_return fail(kProxyConnectFailed);

  std::string answer;
  answer.reserve(256);
  for (;;) {
    char byte = 0;
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1),
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return fail(kProxyConnectFailed);
    answer.push_back(byte);
    if (answer.ends_with("\r\n\r\n")) break;
    if (answer.size() >= kMaxConnectAnswer) co_return fail(kProxyConnectFailed);
  }
  if (!connect_status_ok(answer)) co_return fail(kProxyConnectFailed);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> socks5_connect(
    Tcp::socket& socket, std::string_view host, std::uint16_t port,
    const std::optional<Credentials>& credentials) {
  if (credentials && (credentials->user.size() > 255 || credentials->password.size() > 255))
    co_return fail(kInvalidProxyUrl);
  // The connect request: 5, 1 (connect), 0, then the destination and its port.
  std::vector<std::uint8_t> request{5, 1, 0};
  const auto bare = strip_brackets(host);
  if (auto ip = parse_ip_address(bare)) {
    request.push_back(ip->v6 ? 4 : 1);
    for (std::size_t i = 0; i < (ip->v6 ? 16u : 4u); ++i) request.push_back(ip->bytes[i]);
  } else {
    if (bare.size() > 255) co_return fail(kInvalidTargetHost);
    request.push_back(3);
    request.push_back(static_cast<std::uint8_t>(bare.size()));
    for (char c : bare) request.push_back(static_cast<std::uint8_t>(c));
  }
  request.push_back(static_cast<std::uint8_t>(port >> 8));
  request.push_back(static_cast<std::uint8_t>(port & 0xff));

  const std::vector<std::uint8_t> greeting =
      credentials ? std::vector<std::uint8_t>{5, 2, 0, 2} : std::vector<std::uint8_t>{5, 1, 0};
  std::array<std::uint8_t, 2> choice{};
  if (!co_await write_all(socket, asio::buffer(greeting)) || !co_await read_exactly(socket, choice))
    co_return fail(kProxyConnectFailed);
  if (choice[0] != 5) co_return fail(kProxyConnectFailed);
  if (choice[1] == 2 && credentials) {
    base::SecretBytes auth;
    auth.push_back(1);
    auth.push_back(static_cast<std::uint8_t>(credentials->user.size()));
    auth.append(credentials->user.span());
    auth.push_back(static_cast<std::uint8_t>(credentials->password.size()));
    auth.append(credentials->password.span());
    std::array<std::uint8_t, 2> status{};
    if (!co_await write_all(socket, asio::buffer(auth.data(), auth.size())) ||
        !co_await read_exactly(socket, status) || status[0] != 1 || status[1] != 0) {
      co_return fail(kProxyConnectFailed);
    }
  } else if (choice[1] != 0) {
    co_return fail(kProxyConnectFailed);
  }

  std::array<std::uint8_t, 4> reply{};
  if (!co_await write_all(socket, asio::buffer(request)) || !co_await read_exactly(socket, reply))
    co_return fail(kProxyConnectFailed);
  if (reply[0] != 5 || reply[1] != 0) co_return fail(kProxyConnectFailed);
  std::size_t bound = 0;
  switch (reply[3]) {
    case 1:
      bound = 4 + 2;
      break;
    case 4:
      bound = 16 + 2;
      break;
    case 3: {
      std::array<std::uint8_t, 1> length{};
      if (!co_await read_exactly(socket, length)) co_return fail(kProxyConnectFailed);
      bound = std::size_t{length[0]} + 2;
      break;
    }
    default:
      co_return fail(kProxyConnectFailed);
  }
  std::vector<std::uint8_t> skipped(bound);
  if (!co_await read_exactly(socket, skipped)) co_return fail(kProxyConnectFailed);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<ConnectResult> connect_and_exchange(base::async::Runtime& runtime, bool socks,
                                                    std::string proxy_host,
                                                    std::uint16_t proxy_port, std::string host,
                                                    std::uint16_t port,
                                                    std::optional<Credentials> credentials,
                                                    std::chrono::nanoseconds limit) {
  auto socket =
      co_await tcp_connect_with_timeout(runtime, std::move(proxy_host), proxy_port, limit);
  if (!socket) {
    co_return fail(socket.error() == kConnectTimeout ? kProxyConnectTimeout : kProxyConnectFailed);
  }
  // Two statements, not a conditional expression: g++ 12 mishandles co_await inside ?:.
  std::expected<void, std::string> exchanged;
  if (socks) {
    exchanged = co_await socks5_connect(*socket, host, port, credentials);
  } else {
    exchanged = co_await http_connect(*socket, host, port, credentials);
  }
  if (!exchanged) co_return std::unexpected(std::move(exchanged.error()));
  co_return std::move(*socket);
}

}  // namespace

std::vector<Tcp::endpoint> interleave_address_families(
    const std::vector<Tcp::endpoint>& addresses) {
  std::vector<Tcp::endpoint> v6, v4, out;
  for (const auto& a : addresses) (a.address().is_v6() ? v6 : v4).push_back(a);
  for (std::size_t i = 0; i < std::max(v6.size(), v4.size()); ++i) {
    if (i < v6.size()) out.push_back(v6[i]);
    if (i < v4.size()) out.push_back(v4[i]);
  }
  return out;
}

asio::awaitable<ConnectResult> connect_staggered(std::vector<Tcp::endpoint> addresses) {
  if (addresses.empty()) co_return fail(kConnectFailed);
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(ex);
  // However this ends (success, failure, cancellation), the attempts still running are cancelled.
  struct CancelRest {
    std::shared_ptr<Race> race;
    ~CancelRest() {
      race->over = true;
      for (auto& s : race->signals) s.emit(asio::cancellation_type::terminal);
    }
  } cancel_rest{race};

  std::size_t next = 0;
  start_attempt(race, ex, addresses[next++]);
  for (;;) {
    if (race->winner) co_return std::move(*race->winner);
    for (; race->failures > 0 && next < addresses.size(); --race->failures)
      start_attempt(race, ex, addresses[next++]);
    if (race->running == 0) co_return fail(kConnectFailed);
    race->wake.expires_at(next < addresses.size() ? Clock::now() + kStagger
                                                  : Clock::time_point::max());
    auto [ec] = co_await race->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await throw_if_cancelled();
    if (!ec && next < addresses.size()) start_attempt(race, ex, addresses[next++]);
  }
}

std::string format_host_port(std::string_view host, std::uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    out = "[";
    out += host;
    out += ']';
  } else {
    out = host;
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

base::SecretBytes percent_decode_bytes(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  base::SecretBytes out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<std::uint8_t>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(static_cast<std::uint8_t>(text[i]));
    }
  }
  return out;
}

bool is_socks_scheme(std::string_view scheme) {
  std::string lower(scheme);
  std::ranges::transform(lower, lower.begin(), ascii_lower);
  return lower == "socks" || lower == "socks5" || lower == "socks5h";
}

void apply_tcp_keepalive(Tcp::socket& socket) {
  error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  const int idle = 15, interval = 5;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

asio::awaitable<ConnectResult> tcp_connect_with_timeout(base::async::Runtime& runtime,
                                                        std::string host, std::uint16_t port,
                                                        std::chrono::nanoseconds limit) {
  const auto bare = std::string(strip_brackets(trim(host)));
  if (bare.empty()) co_return fail(kConnectFailed);
  auto connected = co_await within(deadline_after(limit), resolve_and_connect(runtime, bare, port));
  if (!connected) co_return fail(kConnectTimeout);
  co_return std::move(*connected);
}

asio::awaitable<ConnectResult> proxy_connect_tunnel(base::async::Runtime& runtime,
                                                    std::string proxy_url, std::string host,
                                                    std::uint16_t port,
                                                    std::chrono::nanoseconds limit) {
  auto url = base::url::Url::parse(proxy_url);
  if (!url) co_return fail(kInvalidProxyUrl);
  const bool socks = is_socks_scheme(url->scheme());
  if (url->scheme() != "http" && !socks) co_return fail(kUnsupportedProxyScheme);
  if (host.empty() || host.find_first_of(std::string_view("\0\t\n\r ", 5)) != std::string::npos)
    co_return fail(kInvalidTargetHost);
  const auto proxy_host = url->host();
  if (!proxy_host || proxy_host->empty()) co_return fail(kInvalidProxyUrl);
  const std::uint16_t proxy_port = url->port().value_or(socks ? 1080 : 80);
  auto tunnel =
      co_await within(deadline_after(limit),
                      connect_and_exchange(runtime, socks, std::string(*proxy_host), proxy_port,
                                           std::move(host), port, credentials_of(*url), limit));
  if (!tunnel) co_return fail(kProxyConnectTimeout);
  co_return std::move(*tunnel);
}

asio::awaitable<ConnectResult> connect_tunnel_with_timeout(base::async::Runtime& runtime,
                                                           std::vector<std::string> candidates,
                                                           std::string host, std::uint16_t port,
                                                           std::chrono::nanoseconds limit) {
  const auto start = Clock::now();
  if (candidates.empty()) co_return fail(kProxyConnectFailed);
  ConnectResult last = fail(kProxyConnectFailed);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto elapsed = std::chrono::nanoseconds(Clock::now() - start);
    const auto remaining = elapsed < limit ? limit - elapsed : std::chrono::nanoseconds::zero();
    if (remaining == std::chrono::nanoseconds::zero()) co_return fail(kProxyConnectTimeout);
    const auto share = remaining / static_cast<std::int64_t>(candidates.size() - i);
    last = co_await proxy_connect_tunnel(runtime, candidates[i], host, port, share);
    if (last) co_return last;
  }
  co_return last;
}

}  // namespace kesu::proxy
