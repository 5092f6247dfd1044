// TCP connects over real loopback sockets: staggered attempts against listeners that accept,
// refuse or never answer; the reason codes of bad proxy URLs and destinations.
#include "net/tunnel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support.h"

namespace kesu::proxy {
namespace {

using namespace std::chrono_literals;
namespace async = base::async;
using Clock = std::chrono::steady_clock;
using net_test::make_runtime;
using net_test::run;

// A listening socket on an IPv4 loopback address and a port the system picks.
struct Listener {
  int fd = -1;
  Tcp::endpoint endpoint;
  explicit Listener(const char* address, int backlog = 16) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    endpoint = Tcp::endpoint(asio::ip::make_address(address), ntohs(a.sin_port));
  }
  ~Listener() { ::close(fd); }
};

// A listener that never completes a handshake: its accept queue is full, so new SYNs are dropped.
struct Unanswering : Listener {
  std::vector<int> fillers;
  explicit Unanswering(const char* address) : Listener(address, 0) {
    for (int i = 0; i < 4; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(endpoint.port());
      ::inet_pton(AF_INET, address, &a.sin_addr);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(c);
    }
    ::usleep(100'000);  // let the fillers take the queue
  }
  ~Unanswering() {
    for (int c : fillers) ::close(c);
  }
};

// An address with nothing listening: connecting is refused at once.
Tcp::endpoint refused_endpoint() {
  Listener gone("127.0.0.1");
  return gone.endpoint;  // closed when this returns
}

struct Outcome {
  std::expected<Tcp::endpoint, std::string> peer;
  std::chrono::milliseconds took;
};

Outcome timed(async::Runtime& rt, asio::awaitable<ConnectResult> op) {
  const auto start = Clock::now();
  auto r = run(rt, std::move(op));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (!r) return {std::unexpected(r.error()), took};
  return {r->remote_endpoint(), took};
}

TEST(StaggeredConnect, OrdersIpv6FirstThenAlternates) {
  auto v4 = [](const char* a) { return Tcp::endpoint(asio::ip::make_address(a), 1); };
  const std::vector<Tcp::endpoint> resolved{v4("10.0.0.1"), v4("::1"), v4("10.0.0.2"), v4("::2"),
                                            v4("::3")};
  EXPECT_EQ(interleave_address_families(resolved),
            (std::vector<Tcp::endpoint>{v4("::1"), v4("10.0.0.1"), v4("::2"), v4("10.0.0.2"),
                                        v4("::3")}));
}

TEST(StaggeredConnect, AHangingFirstAttemptLetsTheSecondStartAfter250Ms) {
  auto rt = make_runtime();
  Unanswering hang("127.0.0.1");
  Listener good("127.0.0.2");
  auto o = timed(*rt, connect_staggered({hang.endpoint, good.endpoint}));
  ASSERT_TRUE(o.peer) << o.peer.error();
  EXPECT_EQ(*o.peer, good.endpoint);
  EXPECT_GE(o.took, 250ms);
}

TEST(StaggeredConnect, ARefusedAttemptLetsTheNextStartAtOnce) {
  // Forty refusals before the one that answers: waiting out the stagger after each would take at
  // least ten seconds, starting the next at once takes a few milliseconds even on a busy machine.
  auto rt = make_runtime();
  Listener good("127.0.0.2");
  std::vector<Tcp::endpoint> addresses(40, refused_endpoint());
  addresses.push_back(good.endpoint);
  auto o = timed(*rt, connect_staggered(std::move(addresses)));
  ASSERT_TRUE(o.peer) << o.peer.error();
  EXPECT_EQ(*o.peer, good.endpoint);
  EXPECT_LT(o.took, 40 * 250ms);
}

TEST(StaggeredConnect, EveryAttemptFailingIsConnectFailed) {
  auto rt = make_runtime();
  auto o = timed(*rt, connect_staggered({refused_endpoint(), refused_endpoint()}));
  EXPECT_EQ(o.peer.error(), kConnectFailed);
}

TEST(TcpConnect, LiteralsNamesAndLimits) {
  auto rt = make_runtime();
  Listener good("127.0.0.1");
  const auto port = good.endpoint.port();
  auto o = timed(*rt, tcp_connect_with_timeout(*rt, " [127.0.0.1] ", port, 2s));
  ASSERT_TRUE(o.peer) << o.peer.error();
  EXPECT_EQ(*o.peer, good.endpoint);

  auto socket = run(*rt, tcp_connect_with_timeout(*rt, "localhost", port, 2s));
  ASSERT_TRUE(socket.has_value());
  Tcp::no_delay nodelay;
  asio::socket_base::keep_alive keepalive;
  socket->get_option(nodelay);
  socket->get_option(keepalive);
  EXPECT_TRUE(nodelay.value());
  EXPECT_TRUE(keepalive.value());

  EXPECT_EQ(timed(*rt, tcp_connect_with_timeout(*rt, " [] ", port, 2s)).peer.error(),
            kConnectFailed);
  EXPECT_EQ(timed(*rt, tcp_connect_with_timeout(*rt, "localhost", port, 0s)).peer.error(),
            kConnectTimeout);
  EXPECT_EQ(
      timed(*rt, tcp_connect_with_timeout(*rt, "no-such-host.invalid", port, 5s)).peer.error(),
      kConnectFailed);
  Unanswering hang("127.0.0.1");
  auto late = timed(*rt, tcp_connect_with_timeout(*rt, "127.0.0.1", hang.endpoint.port(), 300ms));
  EXPECT_EQ(late.peer.error(), kConnectTimeout);
  EXPECT_GE(late.took, 300ms);
}

TEST(ProxyTunnel, RefusesBadUrlsAndDestinationsByCode) {
  auto rt = make_runtime();
  struct Case {
    const char* proxy;
    const char* host;
    std::string_view code;
  };
  const Case cases[] = {
      {"http://[::1", "example.org", kInvalidProxyUrl},
      {"not a url", "example.org", kInvalidProxyUrl},
      {"https://proxy:443", "example.org", kUnsupportedProxyScheme},
      {"ftp://proxy", "example.org", kUnsupportedProxyScheme},
      {"http://proxy:3128", "", kInvalidTargetHost},
      {"http://proxy:3128", "exa mple.org", kInvalidTargetHost},
      {"socks5://proxy", "a\tb", kInvalidTargetHost},
      {"socks5:", "example.org", kInvalidProxyUrl},  // no host
  };
  for (const auto& c : cases) {
    auto r = run(*rt, proxy_connect_tunnel(*rt, c.proxy, c.host, 443, 2s));
    ASSERT_FALSE(r.has_value()) << c.proxy;
    EXPECT_EQ(r.error(), c.code) << c.proxy << " " << c.host;
  }
}

TEST(ProxyTunnel, CandidatesShareTheLimitAndTheLastFailureIsTheAnswer) {
  auto rt = make_runtime();
  EXPECT_EQ(timed(*rt, connect_tunnel_with_timeout(*rt, {}, "example.org", 443, 1s)).peer.error(),
            kProxyConnectFailed);
  Unanswering hang("127.0.0.1");
  const auto hanging = "http://127.0.0.1:" + std::to_string(hang.endpoint.port());
  const auto refusing = "http://127.0.0.1:" + std::to_string(refused_endpoint().port());
  // The hanging proxy gets half of the limit, so the refusing one is still tried (in the other
  // half, long enough for a loaded machine to be refused).
  auto o =
      timed(*rt, connect_tunnel_with_timeout(*rt, {hanging, refusing}, "example.org", 443, 8s));
  EXPECT_EQ(o.peer.error(), kProxyConnectFailed);
  EXPECT_GE(o.took, 4s);
  auto both =
      timed(*rt, connect_tunnel_with_timeout(*rt, {refusing, hanging}, "example.org", 443, 400ms));
  EXPECT_EQ(both.peer.error(), kProxyConnectTimeout);
}

TEST(TunnelHelpers, AuthorityCredentialsAndSchemes) {
  EXPECT_EQ(format_host_port("example.org", 443), "example.org:443");
  EXPECT_EQ(format_host_port("2001:db8::1", 443), "[2001:db8::1]:443");
  EXPECT_EQ(format_host_port("[2001:db8::1]", 80), "[2001:db8::1]:80");
  EXPECT_EQ(percent_decode_bytes("a%2Fb%3ac%zz%4").view(), std::string_view("a/b:c%zz%4"));
  EXPECT_EQ(percent_decode_bytes("%00").size(), 1u);
  EXPECT_TRUE(is_socks_scheme("SOCKS5h"));
  EXPECT_FALSE(is_socks_scheme("socks4"));
}

}  // namespace
}  // namespace kesu::proxy
