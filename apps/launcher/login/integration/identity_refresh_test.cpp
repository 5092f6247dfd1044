// The refresh and revocation of the identity session against the Node control-plane peer playing
// the identity provider (discovery, key set, token and revocation endpoints), with ID tokens
// minted by Node's crypto.
#include "base/testing/tree.h"
#include <gtest/gtest.h>

#include <ctime>

#include "launcher/control/integration/control_plane_peer.h"
#include "launcher/login/identity_refresh.h"

namespace kesu::launcher {
namespace {

using testing::ControlPlanePeer;
using testing::json;
using Kind = FlowError::Kind;

std::string refresh_outcome(const FlowError& e) {
  return e.code + " (" + std::string(kind_name(e.kind)) + ", " + e.stage +
         (e.network ? ", network)" : ")");
}

class IdentityRefresh : public ::testing::Test {
 protected:
  IdentityRefresh() : now_(static_cast<std::int64_t>(std::time(nullptr))) {
    const std::string issuer = peer_.origin() + "/oidc";
    std::ofstream(dir_.path / "discovery.json") << testing::discovery_document(issuer).dump();
    // The pinned test profile, pointed at the peer.
    profile_.endpoint = base::url::Url::parse(peer_.origin() + "/").value();
    profile_.issuer = issuer;
    profile_.client_id = "desk";
    profile_.discovery_uri = issuer + "/discovery";
    profile_.resource = "https://api.example/";
    state_ = parse_document(json({{"user_id", "u"},
                                  {"email_auth",
                                   {{"schema", "vaxo.native-auth.v2"},
                                    {"issuer", issuer},
                                    {"client_id", "desk"},
                                    {"profile_sha256", profile_.profile_sha256},
                                    {"subject", "user-1"},
                                    {"sid", "sid-1"},
                                    {"auth_time", now_ - 100},
                                    {"nonce", "n-1"},
                                    {"refresh_token", "rt-1"},
                                    {"access_token", "at-0"},
                                    {"id_token", "old.id.token"},
                                    {"access_expires_at", now_}}}})
                                .dump())
                 .value();
  }

  json claims() const {
    return {{"iss", profile_.issuer}, {"sub", "user-1"},       {"aud", "desk"},
            {"exp", now_ + 300},      {"iat", now_},           {"auth_time", now_ - 100},
            {"sid", "sid-1"},         {"email_verified", true}};
  }

  // Serves the discovery document, the key set and, at the token endpoint, one answer per call
  // of `answers`: an object's "id_token" claims are minted into a signed token.
  json serve(std::vector<json> claim_sets) {
    json spec = {{"keys", {{"k", {{"file", (dir_.path / "k.pem").string()}}}}},
                 {"jwks", {{"set", json::array({json{{"key", "k"}, {"kid", "a"}}})}}},
                 {"tokens", json::object()}};
    for (std::size_t i = 0; i < claim_sets.size(); ++i) {
      spec["tokens"][std::to_string(i)] = {{"key", "k"}, {"kid", "a"}, {"claims", claim_sets[i]}};
    }
    const json minted = testing::mint(dir_, spec);
    std::ofstream(dir_.path / "jwks.json") << minted["jwks"]["set"].dump();
    return minted["tokens"];
  }

  void answer_token(const json& body, int status = 200,
                    json revocation = {{"status", 200}, {"body", ""}}) {
    peer_.set_scenario(
        {{"files",
          {{"/oidc/discovery", (dir_.path / "discovery.json").string()},
           {"/oidc/jwks", (dir_.path / "jwks.json").string()}}},
         {"routes",
          {{"POST /oidc/token",
            {{"status", status}, {"body", body.is_string() ? body : json(body.dump())}}},
           {"POST /oidc/token/revocation", revocation}}}});
  }

  static json token_answer(const std::string& id_token) {
    return {{"token_type", "Bearer"},
            {"access_token", "at-2"},
            {"refresh_token", "rt-2"},
            {"expires_in", 3600},
            {"id_token", id_token}};
  }

  testing::PeerEnvironment environment_;
  peers::TempDir dir_;
  ControlPlanePeer peer_{dir_};
  std::int64_t now_;
  NativeOidcProfile profile_ = load_native_profile(::kesu::testing::tree_variable("KESU_LOGIN_PROFILE")).value();
  Document state_;
};

TEST_F(IdentityRefresh, TheSameLoginComesBackWithNewTokens) {
  const json tokens = serve({claims()});
  answer_token(token_answer(tokens["0"]));
  auto fresh = refresh_identity_session(profile_, state_);
  ASSERT_TRUE(fresh) << refresh_outcome(fresh.error());
  EXPECT_EQ((*fresh)["subject"], "user-1");
  EXPECT_EQ((*fresh)["sid"], "sid-1");
  EXPECT_EQ((*fresh)["auth_time"], now_ - 100);
  EXPECT_EQ((*fresh)["nonce"], "n-1");
  EXPECT_EQ((*fresh)["access_token"], "at-2");
  EXPECT_EQ((*fresh)["refresh_token"], "rt-2");
  EXPECT_EQ((*fresh)["id_token"], tokens["0"].get<std::string>());
  EXPECT_EQ((*fresh)["access_expires_at"], now_ + 300);

  const auto requests = peer_.requests();
  ASSERT_EQ(peer_.count_path("/oidc/token"), 1u);
  for (const auto& r : requests) {
    if (r["path"] != "/oidc/token") continue;
    EXPECT_EQ(r["body"],
              "grant_type=refresh_token&client_id=desk&refresh_token=rt-1"
              "&resource=https%3A%2F%2Fapi.example%2F");
  }
}

TEST_F(IdentityRefresh, AnotherLoginOrABadAnswerIsRefused) {
  auto with = [&](const json& patch) {
    json c = claims();
    c.merge_patch(patch);
    return c;
  };
  const json tokens = serve({with({{"auth_time", now_ - 50}}), with({{"sid", "sid-2"}}),
                             with({{"sub", "user-2"}}), claims()});
  const json without_refresh = [&] {
    json a = token_answer(tokens["3"]);
    a.erase("refresh_token");
    return a;
  }();
  const struct {
    const char* what;
    json answer;
    int status;
    std::string outcome;
  } cases[] = {
      {"authenticated again", token_answer(tokens["0"]), 200,
       "refresh_identity_changed (unauthorized, identity)"},
      {"another provider session", token_answer(tokens["1"]), 200,
       "refresh_identity_changed (unauthorized, identity)"},
      {"another subject", token_answer(tokens["2"]), 200, "sub_changed (unauthorized, identity)"},
      {"no new refresh token", without_refresh, 200,
       "missing_field:refresh_token (failed, identity)"},
      {"not JSON", "{", 200, ""},
      {"no object", "[]", 200, "not_object (failed, token)"},
      {"refused", R"({"error":"invalid_grant"})", 400, "400 (unauthorized, token)"},
  };
  for (const auto& c : cases) {
    answer_token(c.answer, c.status);
    auto fresh = refresh_identity_session(profile_, state_);
    ASSERT_FALSE(fresh) << c.what;
    if (c.outcome.empty()) {
      EXPECT_TRUE(fresh.error().code.starts_with("json:")) << c.what;
      EXPECT_EQ(fresh.error().stage, "token");
    } else {
      EXPECT_EQ(refresh_outcome(fresh.error()), c.outcome) << c.what;
    }
  }
}

TEST_F(IdentityRefresh, ADiscoveryFailureIsANetworkFailure) {
  serve({});
  answer_token("{}");
  NativeOidcProfile missing = profile_;
  missing.discovery_uri = peer_.url("/oidc/none");
  auto fresh = refresh_identity_session(missing, state_);
  ASSERT_FALSE(fresh);
  EXPECT_EQ(refresh_outcome(fresh.error()), "http_404 Not Found (failed, discovery, network)");
  EXPECT_EQ(peer_.count_path("/oidc/token"), 0u);
}

TEST_F(IdentityRefresh, RevocationPostsTheTokenAndTakesAny200) {
  serve({});
  const struct {
    json route;
    bool failed;
  } cases[] = {
      {{{"status", 200}, {"body", ""}}, false},
      {{{"status", 200}, {"type", "text/plain"}, {"body", "revoked"}}, false},
      {{{"status", 400}, {"body", R"({"error":"invalid_request"})"}}, true},
      {{{"status", 503}}, true},
  };
  for (const auto& c : cases) {
    answer_token("{}", 200, c.route);
    EXPECT_EQ(revoke_refresh_token(state_, profile_), c.failed) << c.route.dump();
  }
  std::size_t revocations = 0;
  for (const auto& r : peer_.requests()) {
    if (r["path"] != "/oidc/token/revocation") continue;
    ++revocations;
    EXPECT_EQ(r["body"], "client_id=desk&token_type_hint=refresh_token&token=rt-1");
  }
  EXPECT_EQ(revocations, 4u);
}

}  // namespace
}  // namespace kesu::launcher
