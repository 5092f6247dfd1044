// The browser sign-in's steps against the Node control-plane peer over TLS: discovery and its
// cache, the exchange's request and answer check, and whole runs that a second run or a held
// redirect port meet (the browser only notes the URL it is given).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <future>

#include "base/fd.h"
#include "launcher/control/integration/control_plane_peer.h"
#include "launcher/login/app_grant.h"
#include "launcher/login/browser_login.h"
#include "platform/sim/sim.h"

namespace kesu::launcher {
namespace {

using namespace std::chrono_literals;
using testing::ControlPlanePeer;
using testing::json;
namespace fs = std::filesystem;

std::string login_outcome(const FlowError& e) {
  return e.code + " (" + std::string(kind_name(e.kind)) + ", " + e.stage + ")";
}

NativeOidcProfile profile_at(const ControlPlanePeer& peer, std::string_view discovery_path,
                             bool logto = true, std::uint16_t redirect_port = 47811) {
  NativeOidcProfile p{
      .endpoint = base::url::Url::parse(peer.origin() + "/").value(),
      .redirect_uri = base::url::Url::parse("http://127.0.0.1:" + std::to_string(redirect_port) +
                                            "/vaxo-login/")
                          .value(),
      .issuer = peer.origin() + "/oidc",
      .client_id = "kesu-desktop-dev",
      .region = "mainland",
      .profile_sha256 = std::string(64, 'a'),
      .provider = logto ? "logto" : "keycloak",
      .discovery_uri = peer.url(discovery_path),
      .account_base = peer.origin() + "/account",
      .resource = std::nullopt,
  };
  return p;
}

json discovery_document(const ControlPlanePeer& peer) {
  return testing::discovery_document(peer.origin() + "/oidc");
}

class BrowserLogin : public ::testing::Test {
 protected:
  testing::PeerEnvironment environment_;
  peers::TempDir dir_;
};

TEST_F(BrowserLogin, DiscoveryTakesOnlyPlainHttpsEndpointsOnTheIssuersOrigin) {
  ControlPlanePeer peer(dir_);
  const json good = discovery_document(peer);
  auto with = [&](const std::string& key, const json& value) {
    json d = good;
    if (value.is_null()) {
      d.erase(key);
    } else {
      d[key] = value;
    }
    return d;
  };
  const std::string other_port =
      "https://localhost:" + std::to_string(peer.port() == 443 ? 444 : 443) + "/oidc/jwks";
  const struct {
    std::string name;
    json document;
    std::string outcome;
  } cases[] = {
      {"slash", with("issuer", peer.origin() + "/oidc/"), "discovery_issuer_mismatch"},
      {"host", with("jwks_uri", "https://127.0.0.1:" + std::to_string(peer.port()) + "/jwks"),
       "discovery_authority_mismatch:jwks_uri"},
      {"port", with("jwks_uri", other_port), "discovery_authority_mismatch:jwks_uri"},
      {"query", with("jwks_uri", peer.origin() + "/oidc/jwks?x=1"),
       "discovery_authority_mismatch:jwks_uri"},
      {"http", with("token_endpoint", "http://localhost:" + std::to_string(peer.port()) + "/t"),
       "discovery_authority_mismatch:token_endpoint"},
      {"bad", with("token_endpoint", "https://localhost:99999/"), "bad_token_endpoint"},
      {"revocation", with("revocation_endpoint", nullptr), "missing_field:revocation_endpoint"},
      {"end", with("end_session_endpoint", " "), "empty_field:end_session_endpoint"},
      {"array", json::array(), "not_object"},
  };
  json files = json::object();
  for (const auto& c : cases) {
    std::ofstream(dir_.path / (c.name + ".json")) << c.document.dump();
    files["/d/" + c.name] = (dir_.path / (c.name + ".json")).string();
  }
  std::ofstream(dir_.path / "good.json") << good.dump();
  files["/d/good"] = (dir_.path / "good.json").string();
  files["/d/other"] = (dir_.path / "good.json").string();
  peer.set_scenario({{"files", files}});

  for (const auto& c : cases) {
    auto endpoints = discover_endpoints(profile_at(peer, "/d/" + c.name));
    ASSERT_FALSE(endpoints.has_value()) << c.name;
    EXPECT_EQ(login_outcome(endpoints.error()), c.outcome + " (failed, discovery)") << c.name;
  }
  auto missing = discover_endpoints(profile_at(peer, "/d/none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(login_outcome(missing.error()), "http_404 Not Found (failed, discovery)");

  // Fetched once an hour for one discovery URL; another URL is fetched anew.
  const auto profile = profile_at(peer, "/d/good");
  auto first = discover_endpoints(profile);
  ASSERT_TRUE(first.has_value()) << login_outcome(first.error());
  EXPECT_EQ(first->jwks_uri, peer.origin() + "/oidc/jwks");
  EXPECT_EQ(discover_endpoints(profile), first);
  EXPECT_EQ(peer.count_path("/d/good"), 1u);
  EXPECT_EQ(discover_endpoints(profile_at(peer, "/d/other")), first);
  EXPECT_EQ(peer.count_path("/d/other"), 1u);
}

TEST_F(BrowserLogin, TheExchangeSendsTheIdTokenOnlyForLogtoAndChecksTheAnswer) {
  ControlPlanePeer peer(dir_);
  const auto record =
      parse_document(R"({"access_token":"at-1","id_token":"h.p.s","subject":"u"})").value();
  const json grant = {{"role", "user"},
                      {"region", "mainland"},
                      {"context", "app"},
                      {"token", "app-1"},
                      {"generation", 1}};
  peer.set_scenario({{"routes", {{"POST /v1/control/auth/exchange", {{"body", grant}}}}}});
  auto keycloak = exchange_app_grant(profile_at(peer, "/d", false), record);
  ASSERT_TRUE(keycloak.has_value()) << login_outcome(keycloak.error());
  EXPECT_EQ((*keycloak)["token"], "app-1");
  auto logto = exchange_app_grant(profile_at(peer, "/d", true), record);
  ASSERT_TRUE(logto.has_value()) << login_outcome(logto.error());
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["body"], R"({"context":"app"})");
  EXPECT_EQ(requests[1]["body"], R"({"context":"app","id_token":"h.p.s"})");
  EXPECT_EQ(requests[1]["headers"]["authorization"], "Bearer <redacted>");

  json wrong = grant;
  wrong["role"] = "User";
  peer.set_scenario({{"routes", {{"POST /v1/control/auth/exchange", {{"body", wrong}}}}}});
  auto refused = exchange_app_grant(profile_at(peer, "/d"), record);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(login_outcome(refused.error()), "app_grant_invalid (failed, regional)");
  auto no_token = exchange_app_grant(profile_at(peer, "/d"), parse_document("{}").value());
  ASSERT_FALSE(no_token.has_value());
  EXPECT_EQ(login_outcome(no_token.error()), "missing_field:access_token (failed, regional)");
  EXPECT_EQ(peer.requests().size(), 3u);
}

// Runs with a stand-in browser that only notes the URL in dir/url.
class Runs : public BrowserLogin {
 protected:
  Runs() : peer_(dir_) {
    std::ofstream(dir_.path / "discovery.json") << discovery_document(peer_).dump();
    peer_.set_scenario({{"files", {{"/d", (dir_.path / "discovery.json").string()}}}});
    const auto browser = dir_.path / "note-url.sh";
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s' \"$1\" >" << url_file().string()
                           << ".tmp && mv " << url_file().string() << ".tmp " << url_file().string()
                           << "\n";
    fs::permissions(browser, fs::perms::owner_all);
    auto scenario = platform::sim::read_scenario(
        R"({"displays":[{"id":1,"main":true,"bounds":[0,0,1440,900]}],"browser":")" +
        browser.string() + "\"}");
    EXPECT_TRUE(platform::sim::use(*scenario).has_value());
  }
  [[nodiscard]] fs::path url_file() const { return dir_.path / "url"; }
  // Waits for the browser to be given a URL, and takes it away.
  [[nodiscard]] std::string next_url() const {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(url_file()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    std::string url = peers::read_text(url_file());
    fs::remove(url_file());
    return url;
  }
  ControlPlanePeer peer_;
};

TEST_F(Runs, ASecondSignInCancelsTheFirst) {
  const auto profile = profile_at(peer_, "/d", true, peers::free_port());
  auto first = std::async(std::launch::async, [&] { return run_native_login(profile, false); });
  const std::string url = next_url();
  EXPECT_TRUE(url.starts_with(peer_.origin() + "/oidc/auth?response_type=code&")) << url;
  auto second = std::async(std::launch::async, [&] { return run_native_login(profile, false); });
  auto ended = first.get();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(login_outcome(ended.error()), "cancelled (cancelled, callback)");
  (void)next_url();  // the second run is waiting now
  cancel_native_login();
  ended = second.get();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(login_outcome(ended.error()), "cancelled (cancelled, callback)");
  cancel_native_login();  // with no run registered: nothing happens
}

TEST_F(Runs, ARedirectPortFreedWithinTheRetriesIsTaken) {
  const std::uint16_t port = peers::free_port();
  base::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder.get(), 1), 0);
  const auto profile = profile_at(peer_, "/d", true, port);
  auto run = std::async(std::launch::async, [&] { return run_native_login(profile, false); });
  std::this_thread::sleep_for(300ms);
  holder.close();
  EXPECT_FALSE(next_url().empty());  // it got past the bind and opened the browser
  cancel_native_login();
  auto ended = run.get();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(login_outcome(ended.error()), "cancelled (cancelled, callback)");
}

}  // namespace
}  // namespace kesu::launcher
