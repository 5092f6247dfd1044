// Control-plane calls against the Node peer over TLS: the status mapping, what the request
// carries, the direct retry past a dead proxy, tinyproxy's tunnel, and the client's own limits,
// pool and threads.
#include <gtest/gtest.h>

#include <thread>

#include "control_plane_peer.h"
#include "launcher/control/control_api.h"

namespace kesu::launcher {
namespace {

using testing::ControlPlanePeer;
using testing::json;
using Kind = FlowError::Kind;

class ControlCall : public ::testing::Test {
 protected:
  testing::PeerEnvironment environment_;
  peers::TempDir dir_;
};

std::string status_of(const std::expected<Document, FlowError>& r) {
  if (r) return "answer " + std::string(write_document(*r)->view());
  return r.error().code + " (" + std::string(kind_name(r.error().kind)) + ", " + r.error().stage +
         (r.error().network ? ", network)" : ")");
}

TEST_F(ControlCall, StatusesAndBodiesMapToOneOutcome) {
  const std::string release = R"({"code":"release_not_available"})";
  const std::string exactly_64k = R"({"p":")" + std::string(65536 - 8, 'x') + R"("})";
  const struct {
    json route;
    std::string outcome;
  } cases[] = {
      {{{"status", 301}, {"headers", {{"Location", "/moved"}}}},
       "http_not_sent:captive_portal_http_301 Moved Permanently (failed, regional)"},
      {{{"status", 302}, {"type", "text/html"}},
       "http_not_sent:captive_portal_http_302 Found (failed, regional)"},
      {{{"status", 407}},
       "http_not_sent:captive_portal_http_407 Proxy Authentication Required (failed, regional)"},
      {{{"status", 511}},
       "http_not_sent:captive_portal_http_511 Network Authentication Required (failed, regional)"},
      {{{"status", 200}, {"type", "text/html; charset=utf-8"}, {"body", "<html></html>"}},
       "http_not_sent:captive_portal_http_200 OK (failed, regional)"},
      {{{"status", 409}, {"type", "application/xhtml+xml"}},
       "http_not_sent:captive_portal_http_409 Conflict (failed, regional)"},
      {{{"status", 404}, {"type", "text/html"}, {"body", "<p>no</p>"}},
       "http_404 Not Found (failed, regional)"},
      {{{"status", 403}, {"body", release}}, "release_not_available (not_enabled, regional)"},
      {{{"status", 403}, {"body", R"({"error":"release_not_available","code":1})"}},
       "release_not_available (not_enabled, regional)"},
      {{{"status", 403}, {"body", release + std::string(4097 - release.size(), ' ')}},
       "http_403 (unauthorized, regional)"},
      {{{"status", 403}, {"body", release + std::string(4096 - release.size(), ' ')}},
       "release_not_available (not_enabled, regional)"},
      {{{"status", 403}, {"body", R"({"code":"forbidden"})"}}, "http_403 (unauthorized, regional)"},
      {{{"status", 401}, {"body", "{}"}}, "401 (unauthorized, regional)"},
      {{{"status", 409}, {"body", "{}"}}, "409 (unauthorized, regional)"},
      {{{"status", 204}}, "answer {}"},
      {{{"status", 201}, {"body", R"({"b":[1],"a":"x"})"}}, R"(answer {"a":"x","b":[1]})"},
      {{{"status", 200}, {"body", ""}},
       "json:EOF while parsing a value at line 1 column 0 (failed, regional)"},
      {{{"status", 200}, {"body", "[1]"}}, "not_object (failed, regional)"},
      {{{"status", 200}, {"body", exactly_64k}}, "answer " + exactly_64k},
      {{{"status", 200}, {"body", exactly_64k + " "}}, "response_too_large (failed, regional)"},
      {{{"status", 500}, {"body", "{}"}}, "http_500 Internal Server Error (failed, regional)"},
      {{{"status", 299}, {"body", "{}"}}, "http_299 <unknown status code> (failed, regional)"},
      {{{"status", 200}, {"body", R"({"a":1})"}, {"truncate", 3}},
       "read:Transferred a partial file (failed, regional)"},
      {{{"close", true}}, "http:Server returned nothing (no headers, no data) (failed, regional)"},
  };
  json routes = json::object();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    routes["GET /v1/control/case/" + std::to_string(i)] = cases[i].route;
  }
  routes["GET /moved"] = {{"body", "{}"}};
  ControlPlanePeer peer(dir_, {{"routes", routes}});
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto result =
        control_api_call(peer.origin() + "/", "/v1/control/case/" + std::to_string(i), "t0k");
    EXPECT_EQ(status_of(result), cases[i].outcome)
        << "case " << i << " (status " << cases[i].route.value("status", 200) << ")";
  }
  EXPECT_EQ(peer.count_path("/moved"), 0u) << "a redirect was followed";
}

TEST_F(ControlCall, RequestCarriesTheBearerTheJsonBodyAndTheMethod) {
  ControlPlanePeer peer(dir_, {{"routes",
                                {{"POST /v1/control/auth/exchange", {{"body", "{}"}}},
                                 {"DELETE /v1/control/devices/d1", {{"status", 204}}},
                                 {"GET /base/v1/control/me", {{"body", R"({"me":1})"}}}}}});
  Document body = Document::object();
  body["id_token"] = "e.y.J";
  body["context"] = "app";
  ASSERT_TRUE(control_api_call(peer.origin(), "/v1/control/auth/exchange", "secret-token", &body));
  ASSERT_TRUE(
      control_api_call(peer.origin(), "/v1/control/devices/d1", "secret-token", &body, "DELETE"));
  // Relative resolution against an endpoint with a path.
  auto me = control_api_call(peer.url("/base/"), "v1/control/me", "secret-token");
  ASSERT_TRUE(me) << status_of(me);
  EXPECT_EQ((*me)["me"], 1);

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer <redacted>");
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(requests[0]["body"], R"({"context":"app","id_token":"e.y.J"})");
  EXPECT_FALSE(requests[0]["headers"].contains("expect"));
  EXPECT_EQ(requests[1]["method"], "DELETE");  // the override wins over the body
  EXPECT_EQ(requests[1]["body"], R"({"context":"app","id_token":"e.y.J"})");
  EXPECT_EQ(requests[2]["method"], "GET");
  EXPECT_EQ(requests[2]["body"], "");
  EXPECT_FALSE(requests[2]["headers"].contains("content-type"));

  EXPECT_EQ(status_of(control_api_call("api.example", "/v1/control/me", "t")),
            "url:missing-scheme-non-relative-URL (failed, regional)");
}

TEST_F(ControlCall, DeadProxyIsPassedByTheDirectRetryAndTheNextCallBuildsAFreshClient) {
  ControlPlanePeer peer(dir_, {{"routes", {{"GET /v1/control/me", {{"body", R"({"ok":true})"}}}}}});
  ::setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(peers::free_port())).c_str(), 1);
  reset_shared_http_client();
  auto before = shared_http_client();
  ASSERT_TRUE(before);
  const auto generation = network_generation();

  auto answer = control_api_call(peer.origin(), "/v1/control/me", "t");
  EXPECT_EQ(status_of(answer), R"(answer {"ok":true})");
  EXPECT_EQ(network_generation(), generation + 1);
  auto after = shared_http_client();
  ASSERT_TRUE(after);
  EXPECT_NE(after->get(), before->get());
  EXPECT_EQ((*after)->proxy_for(peer.origin()), (*before)->proxy_for(peer.origin()));

  EXPECT_EQ(status_of(control_api_call(peer.origin(), "/v1/control/me", "t")),
            R"(answer {"ok":true})");
  EXPECT_EQ(peer.count_path("/v1/control/me"), 2u);
}

TEST_F(ControlCall, NoConnectionAtAllIsNotSent) {
  const auto generation = network_generation();
  const std::string closed = "https://127.0.0.1:" + std::to_string(peers::free_port());
  EXPECT_EQ(status_of(control_api_call(closed, "/v1/control/me", "t")),
            "http_not_sent:Couldn't connect to server (failed, regional)");
  EXPECT_EQ(network_generation(), generation + 1);
}

TEST_F(ControlCall, UntrustedCertificateIsAConnectFailure) {
  ControlPlanePeer peer(dir_, {{"routes", {{"GET /v1/control/me", {{"body", "{}"}}}}}});
  ::unsetenv("SSL_CERT_FILE");
  reset_shared_http_client();
  auto result = control_api_call(peer.origin(), "/v1/control/me", "t");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().code.starts_with("http_not_sent:")) << result.error().code;
  EXPECT_EQ(peer.count_path("/v1/control/me"), 0u);
}

TEST_F(ControlCall, ThroughTinyproxyByTheVariablesUnlessExempted) {
  ControlPlanePeer peer(dir_, {{"routes", {{"GET /v1/control/me", {{"body", "{}"}}}}}});
  auto tiny = peers::tinyproxy(dir_);
  ::setenv("https_proxy", ("http://u:p@127.0.0.1:" + std::to_string(tiny.port)).c_str(), 1);
  reset_shared_http_client();
  ASSERT_TRUE(control_api_call(peer.origin(), "/v1/control/me", "t"));
  const std::string connect = "CONNECT localhost:" + std::to_string(peer.port());
  EXPECT_TRUE(tiny.child->wait_for_log(connect)) << tiny.log();

  ::setenv("NO_PROXY", "localhost", 1);
  reset_shared_http_client();
  ASSERT_TRUE(control_api_call(peer.origin(), "/v1/control/me", "t"));
  const std::string log = tiny.log();
  EXPECT_EQ(log.find(connect), log.rfind(connect)) << "one CONNECT only: " << log;
}

class SharedClient : public ControlCall {};

TEST_F(SharedClient, KeepsItsConnectionAndServesManyThreads) {
  ControlPlanePeer peer(dir_, {{"routes",
                                {{"GET /quick", {{"body", "{}"}}},
                                 {"GET /slow", {{"body", "{}"}, {"delay_ms", 100}}},
                                 {"GET /held", {{"hold", true}}}}}});
  auto client = shared_http_client();
  ASSERT_TRUE(client);
  for (int i = 0; i < 2; ++i) {
    auto r = (*client)->send({.url = peer.url("/quick")});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200u);
  }
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["remote_port"], requests[1]["remote_port"]) << "a new connection";

  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        auto r = (*client)->send({.url = peer.url(i % 2 ? "/slow" : "/quick")});
        if (r && r->status == 200) ++ok;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(ok.load(), 32);

  // The request's own limit covers a server that never answers.
  auto held =
      (*client)->send({.url = peer.url("/held"), .timeout = std::chrono::milliseconds(300)});
  ASSERT_FALSE(held);
  EXPECT_FALSE(warrants_direct_retry(held.error()));
  EXPECT_EQ(held.error().message, "Timeout was reached");
}

}  // namespace
}  // namespace kesu::launcher
