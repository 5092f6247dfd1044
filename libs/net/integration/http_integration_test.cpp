// HTTP clients against the Node service, directly, through tinyproxy (a fixed proxy and the
// variables captured at build time) and over TLS with a test CA; redirects stay unfollowed and a
// cancelled request ends at once.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <cstdlib>

#include "../tests/support.h"
#include "base/async/runtime.h"
#include "base/async/select.h"
#include "net/http_client.h"
#include "peers.h"

namespace kesu::proxy {
namespace {

using namespace std::chrono_literals;
namespace async = base::async;

class HttpTest : public ::testing::Test {
 protected:
  HttpResult get(const std::shared_ptr<HttpClient>& client, std::string url) {
    auto r = rt->block_on(client->send({.url = std::move(url)}));
    EXPECT_TRUE(r.has_value());
    return r.value_or(std::unexpected(HttpError{}));
  }

  net_test::ClearedVariables cleared_;
  std::unique_ptr<async::Runtime> rt = net_test::make_runtime();
  peers::TempDir dir;
};

TEST_F(HttpTest, DirectClientIgnoresTheVariablesAndFollowsNoRedirect) {
  auto service = peers::service(dir);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);  // would fail if it were used
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  auto client = http_client_without_proxy(rt->executor());
  ASSERT_NE(client, nullptr);
  const auto base = "http://127.0.0.1:" + std::to_string(service.port);
  auto ok = get(client, base + "/hello?x=1");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 200u);
  EXPECT_EQ(ok->body, "hello GET /hello?x=1");
  auto moved = get(client, base + "/redirect");
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->status, 302u);
  EXPECT_EQ(moved->body, "moved");
  EXPECT_NE(std::ranges::find(moved->headers,
                              std::pair<std::string, std::string>{"location", "/elsewhere"}),
            moved->headers.end());

  auto post = rt->block_on(client->send({.method = "POST", .url = base + "/p", .body = "{}"}));
  ASSERT_TRUE(post && *post);
  EXPECT_EQ((*post)->body, "hello POST /p");

  auto refused = get(client, "ftp://127.0.0.1/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpError::Kind::invalid_request);
  auto small = rt->block_on(client->send({.url = base + "/", .max_response_bytes = 4}));
  ASSERT_TRUE(small && !*small);
  EXPECT_EQ(small->error().kind, HttpError::Kind::too_large);
}

TEST_F(HttpTest, ProxiedClientsGoThroughTinyproxy) {
  auto service = peers::service(dir);
  auto tiny = peers::tinyproxy(dir);
  const auto proxy = "http://u:p@127.0.0.1:" + std::to_string(tiny.port);
  const auto url = "http://127.0.0.1:" + std::to_string(service.port) + "/via";

  auto fixed = http_client_with_proxy(rt->executor(), {ProxyChoice::System{proxy}});
  ASSERT_NE(fixed, nullptr);
  auto r = get(fixed, url);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "hello GET /via");
  EXPECT_TRUE(tiny.child->wait_for_log("GET " + url));

  // The Environment choice applies the variables the client was built with.
  ProxyEnvVars vars;
  vars[3] = "u:p@127.0.0.1:" + std::to_string(tiny.port);  // http_proxy, no scheme
  auto env =
      http_client_with_proxy(rt->executor(), {ProxyChoice::Environment{}}, vars, std::nullopt);
  ASSERT_NE(env, nullptr);
  auto e = get(env, url + "?env");
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_TRUE(tiny.child->wait_for_log("GET " + url + "?env"));
  auto bypassing = http_client_with_proxy(rt->executor(), {ProxyChoice::Environment{}}, vars,
                                          std::string("127.0.0.1"));
  auto b = get(bypassing, url + "?bypassed");
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->body, "hello GET /via?bypassed");
  EXPECT_EQ(tiny.log().find("?bypassed"), std::string::npos);
}

TEST_F(HttpTest, HttpsVerifiesAgainstTheGivenTrust) {
  peers::make_test_ca(dir);
  auto good = peers::service(dir, "localhost");
  auto other = peers::service(dir, "other");
  ::setenv("SSL_CERT_FILE", (dir.path / "ca.pem").c_str(), 1);
  auto client = http_client_without_proxy(rt->executor());
  auto ok = get(client, "https://localhost:" + std::to_string(good.port) + "/tls");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->body, "hello GET /tls");
  auto wrong = get(client, "https://localhost:" + std::to_string(other.port) + "/");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, HttpError::Kind::tls);

  ::unsetenv("SSL_CERT_FILE");
  auto untrusted = get(http_client_without_proxy(rt->executor()),
                       "https://localhost:" + std::to_string(good.port) + "/");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, HttpError::Kind::tls);
}

// What one streamed request gave.
struct Streamed {
  unsigned status = 0;
  std::optional<std::uint64_t> length;
  std::string body;
  std::optional<HttpError::Kind> error;
};

// Opens the URL, waits a while without reading (the transfer pauses meanwhile) and reads the
// body; with read_body false the stream is dropped right after its head.
asio::awaitable<Streamed> stream(std::shared_ptr<HttpClient> client, std::string url,
                                 std::chrono::milliseconds first_wait, bool read_body) {
  Streamed out;
  HttpRequest request{.url = std::move(url)};
  auto opened = co_await client->open(std::move(request));
  if (!opened) {
    out.error = opened.error().kind;
    co_return out;
  }
  out.status = opened->status();
  out.length = opened->content_length();
  if (!read_body) co_return out;
  auto ex = co_await asio::this_coro::executor;
  co_await async::sleep_for(ex, first_wait);
  for (;;) {
    auto piece = co_await opened->next();
    if (!piece) {
      out.error = piece.error().kind;
      break;
    }
    if (!*piece) break;
    out.body += **piece;
  }
  co_return out;
}

TEST_F(HttpTest, StreamsGiveTheHeadThenTheBodyPieceByPiece) {
  auto service = peers::service(dir);
  auto client = http_client_without_proxy(rt->executor());
  const auto base = "http://127.0.0.1:" + std::to_string(service.port);
  // Three megabytes left unread for a while: the transfer waits for its reader, then goes on.
  auto big = rt->block_on(stream(client, base + "/bytes?n=3000000", 300ms, true)).value();
  EXPECT_EQ(big.status, 200u);
  EXPECT_EQ(big.length, 3000000u);
  EXPECT_EQ(big.error, std::nullopt);
  ASSERT_EQ(big.body.size(), 3000000u);
  EXPECT_EQ(big.body.substr(2999990), "0123456789");

  // A redirect is a head like any other; a stream dropped early stops its transfer.
  auto moved = rt->block_on(stream(client, base + "/redirect", 0ms, true)).value();
  EXPECT_EQ(moved.status, 302u);
  EXPECT_EQ(moved.body, "moved");
  auto dropped = rt->block_on(stream(client, base + "/bytes?n=50000000", 0ms, false)).value();
  EXPECT_EQ(dropped.status, 200u);
  auto after = get(client, base + "/after");
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->body, "hello GET /after");

  auto refused = rt->block_on(stream(client, "http://127.0.0.1:1/", 0ms, true)).value();
  EXPECT_EQ(refused.error, HttpError::Kind::connect);
}

TEST_F(HttpTest, ACancelledRequestEndsAtOnce) {
  // The peer never answers within the test: a request that ignored the cancel would end only when
  // it hangs up, a minute on.
  auto silent = peers::socat(dir, "sleep 60");
  auto client = http_client_without_proxy(rt->executor());
  auto task =
      rt->spawn([](std::shared_ptr<HttpClient> client, std::string url) -> asio::awaitable<bool> {
        HttpRequest request{.url = std::move(url)};
        auto r = co_await client->send(std::move(request));
        co_return r.has_value();
      }(client, "http://127.0.0.1:" + std::to_string(silent.port) + "/"));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(task.is_finished());
  const auto start = std::chrono::steady_clock::now();
  task.abort();
  auto joined = task.blocking_join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().kind, async::TaskError::Kind::aborted);
  // The client goes on serving.
  auto service = peers::service(dir);
  auto after = get(client, "http://127.0.0.1:" + std::to_string(service.port) + "/after");
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->status, 200u);
}

}  // namespace
}  // namespace kesu::proxy
