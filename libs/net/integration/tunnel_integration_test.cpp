// Tunnels through real proxies (tinyproxy for CONNECT, microsocks for SOCKS5) to a socat echo,
// and the answers of canned endpoints that a real proxy never gives.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "../tests/support.h"
#include "net/tunnel.h"
#include "peers.h"

namespace kesu::proxy {
namespace {

using namespace std::chrono_literals;
namespace async = base::async;

struct Fixture : ::testing::Test {
  // Opens the tunnel and, when it opens, sends `say` and reads as many bytes back.
  std::expected<std::string, std::string> through(std::vector<std::string> candidates,
                                                  std::string host, std::uint16_t port,
                                                  std::string say,
                                                  std::chrono::nanoseconds limit = 5s) {
    auto r =
        rt->block_on([](async::Runtime& rt, std::vector<std::string> candidates, std::string host,
                        std::uint16_t port, std::string say, std::chrono::nanoseconds limit)
                         -> asio::awaitable<std::expected<std::string, std::string>> {
          auto tunnel = co_await connect_tunnel_with_timeout(rt, std::move(candidates),
                                                             std::move(host), port, limit);
          if (!tunnel) co_return std::unexpected(tunnel.error());
          co_await asio::async_write(*tunnel, asio::buffer(say), asio::use_awaitable);
          std::string back(say.size(), '\0');
          co_await asio::async_read(*tunnel, asio::buffer(back), asio::use_awaitable);
          co_return back;
        }(*rt, std::move(candidates), std::move(host), port, std::move(say), limit));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r.value_or(std::unexpected(std::string("task failed")));
  }

  std::string proxy_url(const char* scheme, const char* credentials, std::uint16_t port) {
    return std::string(scheme) + "://" + credentials + "127.0.0.1:" + std::to_string(port);
  }

  std::unique_ptr<async::Runtime> rt = net_test::make_runtime();
  peers::TempDir dir;
};

TEST_F(Fixture, HttpConnectThroughTinyproxy) {
  auto echo = peers::echo(dir);
  auto tiny = peers::tinyproxy(dir);
  EXPECT_EQ(through({proxy_url("http", "u:p@", tiny.port)}, "127.0.0.1", echo.port, "hi"), "hi");
  EXPECT_EQ(
      through({proxy_url("http", "u:wrong@", tiny.port)}, "127.0.0.1", echo.port, "hi").error(),
      kProxyConnectFailed);
  EXPECT_EQ(through({proxy_url("http", "", tiny.port)}, "127.0.0.1", echo.port, "hi").error(),
            kProxyConnectFailed);  // 407
  // A failing candidate first: the next one is tried.
  EXPECT_EQ(
      through({proxy_url("http", "u:wrong@", tiny.port), proxy_url("http", "u:p@", tiny.port)},
              "localhost", echo.port, "again"),
      "again");
}

TEST_F(Fixture, Socks5ThroughMicrosocks) {
  auto echo = peers::echo(dir);
  auto socks = peers::microsocks(dir);
  for (const char* scheme : {"socks5", "socks5h", "socks", "SOCKS5H"}) {
    EXPECT_EQ(through({proxy_url(scheme, "u:p@", socks.port)}, "127.0.0.1", echo.port, "hi"), "hi")
        << scheme;
  }
  // A name is handed to the proxy, which resolves it.
  EXPECT_EQ(through({proxy_url("socks5", "u:p@", socks.port)}, "localhost", echo.port, "name"),
            "name");
  EXPECT_EQ(
      through({proxy_url("socks5", "u:wrong@", socks.port)}, "127.0.0.1", echo.port, "hi").error(),
      kProxyConnectFailed);
  EXPECT_EQ(through({proxy_url("socks5", "", socks.port)}, "127.0.0.1", echo.port, "hi").error(),
            kProxyConnectFailed);  // microsocks insists on method 2
  const std::string long_user(256, 'u');
  EXPECT_EQ(through({"socks5://" + long_user + ":p@127.0.0.1:" + std::to_string(socks.port)},
                    "127.0.0.1", echo.port, "hi")
                .error(),
            kInvalidProxyUrl);
  EXPECT_EQ(
      through({proxy_url("socks5", "u:p@", socks.port)}, std::string(256, 'h'), echo.port, "hi")
          .error(),
      kInvalidTargetHost);
}

TEST_F(Fixture, CannedConnectAnswers) {
  struct Case {
    const char* name;
    std::string answer;  // a printf format without conversions
    bool accepted;
  };
  const Case cases[] = {
      {"200 with headers", "HTTP/1.1 200 Connection established\\r\\nVia: canned\\r\\n\\r\\n",
       true},
      {"HTTP/1.0 200 alone", "HTTP/1.0 200\\r\\n\\r\\n", true},
      {"a four-digit status", "HTTP/1.1 2000 OK\\r\\n\\r\\n", false},
      {"HTTP/2", "HTTP/2 200\\r\\n\\r\\n", false},
      {"407", "HTTP/1.1 407 Proxy Authentication Required\\r\\n\\r\\n", false},
      {"no blank line within 8192 bytes",
       "HTTP/1.1 200 OK\\r\\nX: " + std::string(9000, 'a') + "\\r\\n\\r\\n", false},
      {"closed before the blank line", "HTTP/1.1 200 OK\\r\\n", false},
  };
  for (const auto& c : cases) {
    const auto record = dir.path / "request";
    std::filesystem::remove(record);
    // The answer, then bytes from "the destination" that the tunnel must hand over untouched;
    // an accepting endpoint stays until it got the client's bytes (closing with unread bytes
    // would reset the connection).
    auto canned =
        peers::socat(dir, peers::record_http_head(record) + "; printf '" + c.answer +
                              "'; printf dest" + (c.accepted ? "; head -c 4 >/dev/null" : ""));
    auto r = through({"http://u%2Fx:p%3Aq@127.0.0.1:" + std::to_string(canned.port)}, "2001:db8::1",
                     443, "dest");
    if (c.accepted) {
      EXPECT_EQ(r, "dest") << c.name;
    } else {
      EXPECT_EQ(r.error(), kProxyConnectFailed) << c.name;
    }
    // "u/x:p:q" in Base64.
    EXPECT_EQ(peers::read_text(record),
              "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n"
              "Proxy-Connection: Keep-Alive\r\nProxy-Authorization: Basic dS94OnA6cQ==\r\n\r\n")
        << c.name;
  }
  // A user name without a password sends "user:".
  const auto record = dir.path / "request-user-only";
  auto canned = peers::socat(dir, peers::record_http_head(record));
  (void)through({"http://solo@127.0.0.1:" + std::to_string(canned.port)}, "example.org", 443, "x");
  EXPECT_NE(peers::read_text(record).find("Proxy-Authorization: Basic c29sbzo=\r\n"),
            std::string::npos);
}

TEST_F(Fixture, CannedSocksAnswers) {
  const auto record = dir.path / "greeting";
  // Method 2 chosen although only method 0 was offered.
  auto unasked =
      peers::socat(dir, "head -c 3 >>" + record.string() + "; printf '\\005\\002'; sleep 1");
  EXPECT_EQ(through({"socks5://127.0.0.1:" + std::to_string(unasked.port)}, "example.org", 443, "x")
                .error(),
            kProxyConnectFailed);
  EXPECT_EQ(peers::read_text(record), std::string("\x05\x01\x00", 3));

  const auto offered = dir.path / "greeting-with-credentials";
  auto refusing = peers::socat(dir, "head -c 4 >>" + offered.string() + "; printf '\\005\\377'");
  EXPECT_EQ(
      through({"socks://u:@127.0.0.1:" + std::to_string(refusing.port)}, "example.org", 443, "x")
          .error(),
      kProxyConnectFailed);
  EXPECT_EQ(peers::read_text(offered), std::string("\x05\x02\x00\x02", 4));
}

TEST_F(Fixture, ProxyConnectTimeoutWhenTheProxyNeverAnswers) {
  // Silent for a minute: the 400 ms limit, not the proxy hanging up, ends the attempt.
  auto silent = peers::socat(dir, "sleep 60");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(
      through({"http://127.0.0.1:" + std::to_string(silent.port)}, "example.org", 443, "x", 400ms)
          .error(),
      kProxyConnectTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

}  // namespace
}  // namespace kesu::proxy
