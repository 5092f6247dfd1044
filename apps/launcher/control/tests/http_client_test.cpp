// The shared client's cache and proxy choice, the reason phrases, the HTML test and the
// control-plane request, without a network.
#include "launcher/control/shared_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "base/url/url.h"
#include "launcher/control/control_api.h"
#include "net/tests/support.h"

namespace kesu::launcher {
namespace {

TEST(StatusText, ThreeDigitsAndTheStandardPhrase) {
  EXPECT_EQ(status_text(301), "301 Moved Permanently");
  EXPECT_EQ(status_text(302), "302 Found");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(407), "407 Proxy Authentication Required");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(511), "511 Network Authentication Required");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
  EXPECT_EQ(status_text(999), "999 <unknown status code>");
}

TEST(IsHtmlResponse, ContentTypeInAnyCaseOfVisibleAscii) {
  const struct {
    std::optional<std::string> type;
    bool html;
  } cases[] = {
      {"text/html; charset=utf-8", true},
      {"TEXT/HTML", true},
      {"application/xhtml+xml", true},
      {"multipart/mixed; boundary=text/html", true},  // anywhere in the value
      {"application/json", false},
      {"text/htm", false},
      {std::nullopt, false},
      {"text/html\tx", true},
      {"text/html; title=\xc3\xa9", false},  // not visible ASCII: no usable header at all
      {"text/html\x01", false},
  };
  for (const auto& c : cases) {
    HttpResponse response;
    if (c.type) response.headers.emplace_back("content-type", *c.type);
    response.headers.emplace_back("x-other", "text/html");
    EXPECT_EQ(is_html_response(response), c.html) << c.type.value_or("(none)");
  }
}

TEST(BuildControlRequest, BearerHeaderCompactJsonBodyAndFifteenSeconds) {
  Document body = Document::object();
  body["rotation_nonce"] = "n";
  body["device_token"] = "d t";
  auto request = build_control_request("POST", "https://api.example/v1/control/devices/x/rotate",
                                       "tok.en", &body);
  EXPECT_EQ(request.method, "POST");
  ASSERT_EQ(request.headers.size(), 2u);
  EXPECT_EQ(request.headers[0].name, "Authorization");
  EXPECT_EQ(request.headers[0].value.view(), "Bearer tok.en");
  EXPECT_EQ(request.headers[1].name, "Content-Type");
  EXPECT_EQ(request.headers[1].value.view(), "application/json");
  ASSERT_TRUE(request.body);
  EXPECT_EQ(request.body->view(), R"({"device_token":"d t","rotation_nonce":"n"})");
  EXPECT_EQ(request.timeout, std::chrono::seconds(15));
  EXPECT_FALSE(request.build_error);

  auto without = build_control_request("GET", "https://api.example/v1/control/me", "t", nullptr);
  EXPECT_FALSE(without.body);
  EXPECT_EQ(without.headers.size(), 1u);

  // A body that cannot be JSON is reported when sending, not sent.
  Document bad = Document::object();
  bad["x"] = WipedText("\xff");
  auto refused = build_control_request("POST", "https://api.example/", "t", &bad);
  ASSERT_TRUE(refused.build_error);
  EXPECT_FALSE(refused.body);
  auto client = build_http_client();
  ASSERT_TRUE(client) << client.error();
  auto sent = (*client)->send(refused);
  ASSERT_FALSE(sent);
  EXPECT_FALSE(warrants_direct_retry(sent.error()));
  EXPECT_EQ(sent.error().message, *refused.build_error);
}

// Every kind of failure the client reports: only one met on the way to a connection before
// anything was sent is retried without the proxy, and only a proxy's refusal of the tunnel is an
// update's status failure.
TEST(HttpFailureMeaning, DirectRetryAndUpdateCodeForEveryKind) {
  using Kind = HttpError::Kind;
  const struct {
    Kind kind;
    bool before_connection;
    std::string_view update_code;
  } cases[] = {
      {Kind::invalid_request, false, "update_network_unavailable"},
      {Kind::connect, true, "update_network_unavailable"},
      {Kind::proxy, true, "update_network_unavailable"},
      {Kind::proxy_refused, true, "update_http_status_failure"},
      {Kind::timeout, true, "update_network_unavailable"},
      {Kind::tls, true, "update_network_unavailable"},
      {Kind::closed, true, "update_network_unavailable"},
      {Kind::too_large, false, "update_network_unavailable"},
      {Kind::transfer, false, "update_network_unavailable"},
  };
  for (const auto& c : cases) {
    for (const bool sent : {false, true}) {
      HttpError failure{c.kind, "message"};
      failure.sent = sent;
      EXPECT_EQ(warrants_direct_retry(failure), c.before_connection && !sent)
          << static_cast<int>(c.kind) << " sent " << sent;
      EXPECT_EQ(update_failure_code(failure), c.update_code) << static_cast<int>(c.kind);
    }
  }
}

TEST(NewRandomToken, FortyThreeUrlSafeCharactersEachTimeNew) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto token = new_random_token();
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(token->size(), 43u);
    EXPECT_EQ(token->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(ControlPathSegment, AnIdStaysOneSegment) {
  const struct {
    std::string_view id, segment;
  } cases[] = {
      {"dev-1", "dev-1"},
      {"tenant/a:b_c-1.2", "tenant%2Fa:b_c-1.2"},
      {"//", "%2F%2F"},
      {"a%2Fb", "a%252Fb"},
      {"a b?c#d", "a%20b%3Fc%23d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(control_path_segment(c.id), c.segment) << c.id;
    auto url = base::url::Url::parse("/v1/control/devices/" + control_path_segment(c.id),
                                     *base::url::Url::parse("https://api.example/"));
    ASSERT_TRUE(url) << c.id;
    EXPECT_EQ(url->path(), "/v1/control/devices/" + std::string(c.segment)) << c.id;
  }
}

TEST(SharedHttpClient, KeptUntilAResetThenBuiltAgain) {
  net_test::ClearedVariables cleared;
  auto first = shared_http_client();
  ASSERT_TRUE(first) << first.error();
  auto again = shared_http_client();
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get());

  const auto generation = network_generation();
  reset_shared_http_client();
  EXPECT_EQ(network_generation(), generation + 1);
  auto rebuilt = shared_http_client();
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(rebuilt->get(), first->get());  // the old one lives on with its holders
  auto direct = build_http_client();
  ASSERT_TRUE(direct);
  EXPECT_NE(direct->get(), rebuilt->get());
}

TEST(SharedHttpClient, TakesTheProxyVariablesOfItsBuildAndTheDirectClientNone) {
  net_test::ClearedVariables cleared;
  ::setenv("https_proxy", "proxy.example:3128", 1);
  ::setenv("HTTP_PROXY", "http://plain.example:8080", 1);
  ::setenv("NO_PROXY", "skip.example, .internal", 1);
  reset_shared_http_client();
  auto shared = shared_http_client();
  ASSERT_TRUE(shared);
  auto direct = build_http_client();
  ASSERT_TRUE(direct);
  ::unsetenv("https_proxy");  // later changes reach the next client only

  EXPECT_EQ((*shared)->proxy_for("https://api.example/v1/control/me"), "http://proxy.example:3128");
  EXPECT_EQ((*shared)->proxy_for("http://api.example/"), "http://plain.example:8080");
  EXPECT_EQ((*shared)->proxy_for("https://skip.example/"), "");
  EXPECT_EQ((*shared)->proxy_for("https://a.internal/"), "");
  // No loopback exemption and no system settings: only the variables decide.
  EXPECT_EQ((*shared)->proxy_for("https://127.0.0.1:8443/"), "http://proxy.example:3128");
  EXPECT_EQ((*direct)->proxy_for("https://api.example/"), "");
  reset_shared_http_client();
}

}  // namespace
}  // namespace kesu::launcher
