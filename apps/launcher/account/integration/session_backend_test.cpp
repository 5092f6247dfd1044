// The session backend against the Node control-plane peer (also playing the identity provider's
// discovery and revocation): the renewal's request bodies and answer check, the logout that
// revokes the refresh token whatever the control plane says, persisting through the seal, and
// the update flag.
#include "base/testing/tree.h"
#include <gtest/gtest.h>

#include <ctime>

#include "base/sha256.h"
#include "launcher/account/enrollment_seal.h"
#include "launcher/account/session_backend.h"
#include "launcher/control/integration/control_plane_peer.h"
#include "platform/sim/memory_keychain.h"

namespace kesu::launcher {
namespace {

using testing::ControlPlanePeer;
using testing::json;
using Kind = FlowError::Kind;

std::string backend_outcome(const FlowError& e) {
  return e.code + " (" + std::string(kind_name(e.kind)) + ", " + e.stage + ")";
}

// How the peer logs a token it received in the body of an account request.
std::string redacted(std::string_view token) {
  return "<redacted:" + base::sha256::hex(token).value().substr(0, 12) + ">";
}

class Backend : public ::testing::Test {
 protected:
  Backend() {
    const std::string issuer = peer_.origin() + "/oidc";
    std::ofstream(dir_.path / "discovery.json") << testing::discovery_document(issuer).dump();
    profile_.endpoint = base::url::Url::parse(peer_.origin() + "/").value();
    profile_.issuer = issuer;
    profile_.discovery_uri = issuer + "/discovery";
  }

  void routes(json routes) {
    peer_.set_scenario({{"files", {{"/oidc/discovery", (dir_.path / "discovery.json").string()}}},
                        {"routes", std::move(routes)}});
  }

  json grant(const json& patch = json::object()) const {
    json g = {{"context", "app"},          {"role", "user"},
              {"region", profile_.region}, {"family_id", "fam-1"},
              {"generation", 8},           {"token", "app-2"},
              {"expires_at", 2000000000},  {"family_expires_at", 2100000000}};
    g.merge_patch(patch);
    return g;
  }

  // A record signed in with the profile: its login record passes the saved-authority check.
  Document record(const json& patch = json::object()) const {
    json r = {{"user_token", "app-1"},
              {"generation", 7},
              {"renew_rotation_nonce", "nonce-1"},
              {"email_auth",
               {{"schema", "vaxo.native-auth.v2"},
                {"issuer", profile_.issuer},
                {"client_id", profile_.client_id},
                {"profile_sha256", profile_.profile_sha256},
                {"subject", "user-1"},
                {"sid", "sid-1"},
                {"auth_time", 1700000000},
                {"nonce", "n-1"},
                {"refresh_token", "rt-1"},
                {"access_token", "at-1"},
                {"id_token", "h.p.s"}}}};
    r.merge_patch(patch);
    return parse_document(r.dump()).value();
  }

  static Document login(const json& patch = json::object()) {
    json l = {{"access_token", "at-new"}, {"id_token", "new.id.token"}};
    l.merge_patch(patch);
    return parse_document(l.dump()).value();
  }

  std::vector<json> requests_to(std::string_view path) const {
    std::vector<json> out;
    for (const auto& r : peer_.requests()) {
      if (r["path"] == path) out.push_back(r);
    }
    return out;
  }

  testing::PeerEnvironment environment_;
  peers::TempDir dir_;
  ControlPlanePeer peer_{dir_};
  NativeOidcProfile profile_ = load_native_profile(::kesu::testing::tree_variable("KESU_LOGIN_PROFILE")).value();
};

TEST_F(Backend, RenewalBodies) {
  routes({{"POST /v1/control/auth/renew", {{"body", grant().dump()}}}});
  NativeOidcProfile keycloak = profile_;
  keycloak.provider = "keycloak";
  const std::string access = redacted("at-new");
  const struct {
    const char* what;
    json record_patch;
    const NativeOidcProfile* profile;
    json body;
  } cases[] = {
      {"generation and nonce",
       json::object(),
       &profile_,
       {{"generation", 7},
        {"id_token", redacted("new.id.token")},
        {"oidc_access_token", access},
        {"rotation_nonce", "nonce-1"}}},
      {"empty nonce",
       {{"renew_rotation_nonce", ""}},
       &keycloak,
       {{"generation", 7}, {"oidc_access_token", access}}},
      {"nonce no text",
       {{"renew_rotation_nonce", 5}},
       &keycloak,
       {{"generation", 7}, {"oidc_access_token", access}}},
      {"no generation",
       {{"generation", nullptr}, {"renew_rotation_nonce", nullptr}},
       &keycloak,
       {{"generation", 0}, {"oidc_access_token", access}}},
      {"fractional generation",
       {{"generation", 7.0}, {"renew_rotation_nonce", nullptr}},
       &keycloak,
       {{"generation", 0}, {"oidc_access_token", access}}},
      {"negative generation",
       {{"generation", -2}, {"renew_rotation_nonce", nullptr}},
       &keycloak,
       {{"generation", -2}, {"oidc_access_token", access}}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    LauncherSessionBackend backend(*c.profile, dir_.path / "enrollment.enc", {}, nullptr);
    auto answer = backend.renew_app_session(record(c.record_patch), login());
    ASSERT_TRUE(answer) << c.what << ": " << backend_outcome(answer.error());
    EXPECT_EQ((*answer)["token"], "app-2") << c.what;
    const auto sent = requests_to("/v1/control/auth/renew").at(i);
    EXPECT_EQ(json::parse(sent["body"].get<std::string>()), c.body) << c.what;
    EXPECT_EQ(sent["headers"]["authorization"], "Bearer <redacted>");
  }
}

TEST_F(Backend, RenewalRefusals) {
  LauncherSessionBackend backend(profile_, dir_.path / "enrollment.enc", {}, nullptr);
  routes({{"POST /v1/control/auth/renew", {{"body", grant().dump()}}}});
  // Refused before any request.
  const struct {
    json record_patch;
    json login_patch;
    std::string outcome;
  } early[] = {
      {{{"user_token", nullptr}}, json::object(), "missing_user_token (unauthorized, regional)"},
      {json::object(), {{"access_token", " "}}, "empty_field:access_token (failed, regional)"},
      {json::object(),
       {{"access_token", nullptr}},
       "missing_field:access_token (failed, regional)"},
      {json::object(), {{"id_token", nullptr}}, "missing_field:id_token (failed, regional)"},
  };
  for (const auto& c : early) {
    auto answer = backend.renew_app_session(record(c.record_patch), login(c.login_patch));
    ASSERT_FALSE(answer) << c.outcome;
    EXPECT_EQ(backend_outcome(answer.error()), c.outcome);
  }
  EXPECT_EQ(requests_to("/v1/control/auth/renew").size(), 0u);

  // Answers that are no user app session of the region, and a refused call.
  const struct {
    json route;
    std::string outcome;
  } answers[] = {
      {{{"body", grant({{"role", "admin"}}).dump()}}, "app_grant_invalid (unauthorized, regional)"},
      {{{"body", grant({{"region", "overseas"}}).dump()}},
       "app_grant_invalid (unauthorized, regional)"},
      {{{"body", grant({{"context", nullptr}}).dump()}},
       "app_grant_invalid (unauthorized, regional)"},
      {{{"status", 409}, {"body", R"({"error":"generation_mismatch"})"}},
       "409 (unauthorized, regional)"},
      {{{"status", 403}, {"body", R"({"code":"release_not_available"})"}},
       "release_not_available (not_enabled, regional)"},
  };
  for (const auto& c : answers) {
    routes({{"POST /v1/control/auth/renew", c.route}});
    auto answer = backend.renew_app_session(record(), login());
    ASSERT_FALSE(answer) << c.outcome;
    EXPECT_EQ(backend_outcome(answer.error()), c.outcome);
  }
}

TEST_F(Backend, LogoutAlwaysRevokesTheRefreshToken) {
  const json revoked = {{"status", 200}, {"body", ""}};
  const struct {
    const char* what;
    json record_patch;
    json logout;  // the control plane's answer; null: no route at all (404)
    json revocation;
    bool ok;
    std::size_t logouts;
  } cases[] = {
      {"both done", json::object(), {{"status", 204}}, revoked, true, 1},
      {"control plane refuses", json::object(), {{"status", 500}}, revoked, false, 1},
      {"provider refuses", json::object(), {{"status", 204}}, {{"status", 400}}, false, 1},
      {"no app session", {{"user_token", nullptr}}, nullptr, revoked, true, 0},
      {"no login record", {{"email_auth", nullptr}}, {{"status", 204}}, revoked, false, 1},
  };
  std::size_t revocations = 0, logouts = 0;
  for (const auto& c : cases) {
    json r = {{"POST /oidc/token/revocation", c.revocation}};
    if (!c.logout.is_null()) r["POST /v1/control/auth/logout"] = c.logout;
    routes(r);
    LauncherSessionBackend backend(profile_, dir_.path / "enrollment.enc", {}, nullptr);
    auto done = backend.logout_session(record(c.record_patch));
    if (c.ok) {
      EXPECT_TRUE(done) << c.what << ": " << backend_outcome(done.error());
    } else {
      ASSERT_FALSE(done) << c.what;
      EXPECT_EQ(backend_outcome(done.error()), "revoke_incomplete (unauthorized, logout)") << c.what;
    }
    logouts += c.logouts;
    EXPECT_EQ(requests_to("/v1/control/auth/logout").size(), logouts) << c.what;
    revocations += c.record_patch.contains("email_auth") ? 0 : 1;
    EXPECT_EQ(requests_to("/oidc/token/revocation").size(), revocations) << c.what;
  }
  const auto logout = requests_to("/v1/control/auth/logout").at(0);
  EXPECT_EQ(logout["body"], "{}");
  EXPECT_EQ(logout["headers"]["authorization"], "Bearer <redacted>");
  EXPECT_EQ(requests_to("/oidc/token/revocation").at(0)["body"],
            "client_id=" + profile_.client_id + "&token_type_hint=refresh_token&token=rt-1");
}

TEST_F(Backend, LogoutWithTheControlPlaneDownStillRevokes) {
  routes({{"POST /oidc/token/revocation", {{"status", 200}, {"body", ""}}}});
  NativeOidcProfile down = profile_;
  down.endpoint =
      base::url::Url::parse("https://127.0.0.1:" + std::to_string(peers::free_port()) + "/")
          .value();
  LauncherSessionBackend backend(down, dir_.path / "enrollment.enc", {}, nullptr);
  auto done = backend.logout_session(record());
  ASSERT_FALSE(done);
  EXPECT_EQ(backend_outcome(done.error()), "revoke_incomplete (unauthorized, logout)");
  EXPECT_EQ(requests_to("/oidc/token/revocation").size(), 1u);
}

TEST_F(Backend, PersistSealsAndTheFlagIsShared) {
  auto store = std::make_shared<platform::keychain::MemoryKeychain>();
  EnrollmentKeyCache cache;
  const EnrollmentCodec codec(store, cache);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  LauncherSessionBackend backend(profile_, dir_.path / "enrollment.enc", codec.encode_step(), flag);
  const Document r = record();
  ASSERT_TRUE(backend.persist(r));
  EXPECT_EQ(peers::read_text(dir_.path / "enrollment.enc").size(), write_document(r)->size() + 36);
  auto read = read_private_file(dir_.path / "enrollment.enc", codec.decode_step());
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(*read == r);

  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  EXPECT_LE(std::abs(backend.now_secs() - now), 1);
  EXPECT_FALSE(backend.client_update_required_flag());
  flag->store(true);
  EXPECT_TRUE(backend.client_update_required_flag());
  EXPECT_TRUE(backend.client_update_required_flag());
}

}  // namespace
}  // namespace kesu::launcher
