// The identity provider's side against Node: the request routine against the control-plane peer,
// the key-set cache watched through the peer's log, and the ID-token check on tokens and key sets
// minted by Node's crypto.
#include "base/testing/tree.h"
#include <gtest/gtest.h>

#include <ctime>

#include "base/base64.h"
#include "launcher/control/integration/control_plane_peer.h"
#include "launcher/login/id_token.h"
#include "launcher/login/idp_request.h"

namespace kesu::launcher {
namespace {

using testing::ControlPlanePeer;
using testing::json;
using Kind = FlowError::Kind;

std::string outcome(const std::expected<base::SecretString, FlowError>& r) {
  if (r) return "body " + std::to_string(r->size());
  return r.error().code + " (" + std::string(kind_name(r.error().kind)) + ", " + r.error().stage +
         (r.error().network ? ", network)" : ")");
}

class IdentityProvider : public ::testing::Test {
 protected:
  testing::PeerEnvironment environment_;
  peers::TempDir dir_;
};

TEST_F(IdentityProvider, AnswersMapToCodesAtTheTokenStage) {
  std::ofstream(dir_.path / "latin1.json", std::ios::binary) << "{\"a\":\"\xe9\"}";
  std::ofstream(dir_.path / "limit.json") << std::string(kIdpBodyLimit, ' ');
  std::ofstream(dir_.path / "over.json") << std::string(kIdpBodyLimit + 1, ' ');
  ControlPlanePeer peer(
      dir_, {{"routes",
              {{"POST /token/json400", {{"status", 400}, {"body", R"({"error":"invalid_grant"})"}}},
               {"POST /token/html400", {{"status", 400}, {"type", "text/html"}, {"body", "<p>"}}},
               {"GET /moved", {{"status", 302}, {"headers", {{"Location", "/x"}}}}},
               {"GET /html200", {{"type", "text/html"}, {"body", "<p>"}}},
               {"GET /gone", {{"status", 404}, {"type", "text/html"}}},
               {"GET /created", {{"status", 201}, {"body", "{}"}}},
               {"GET /forbidden", {{"status", 403}, {"body", "{}"}}}}},
             {"files",
              {{"/latin1", (dir_.path / "latin1.json").string()},
               {"/limit", (dir_.path / "limit.json").string()},
               {"/over", (dir_.path / "over.json").string()}}}});
  const base::SecretString form = base::SecretString::from("a=b");
  EXPECT_EQ(outcome(idp_request(peer.url("/token/json400"), &form)), "400 (unauthorized, token)");
  EXPECT_EQ(outcome(idp_request(peer.url("/token/html400"), &form)),
            "captive_portal_http_400 Bad Request (failed, token, network)");
  EXPECT_EQ(outcome(idp_request(peer.url("/moved"))),
            "captive_portal_http_302 Found (failed, token, network)");
  EXPECT_EQ(outcome(idp_request(peer.url("/html200"))),
            "captive_portal_http_200 OK (failed, token, network)");
  EXPECT_EQ(outcome(idp_request(peer.url("/gone"))), "http_404 Not Found (failed, token)");
  EXPECT_EQ(outcome(idp_request(peer.url("/created"))), "http_201 Created (failed, token)");
  EXPECT_EQ(outcome(idp_request(peer.url("/forbidden"))), "403 (unauthorized, token)");
  EXPECT_EQ(outcome(idp_request(peer.url("/latin1"))), "response_utf8 (failed, token)");
  EXPECT_EQ(outcome(idp_request(peer.url("/limit"))), "body 262144");
  EXPECT_EQ(outcome(idp_request(peer.url("/over"))), "response_too_large (failed, token)");
  EXPECT_EQ(peer.count_path("/x"), 0u);

  // Not even a connection: the stage tells the POST from the GET.
  const std::string closed = "https://127.0.0.1:" + std::to_string(peers::free_port()) + "/";
  EXPECT_EQ(outcome(idp_request(closed, &form)),
            "http_error:Couldn't connect to server (failed, token, network)");
  EXPECT_EQ(outcome(idp_request(closed)),
            "http_error:Couldn't connect to server (failed, discovery, network)");
}

TEST_F(IdentityProvider, TokenRequestPostsTheFormAskingForJson) {
  ControlPlanePeer peer(dir_, {{"routes", {{"POST /oidc/token", {{"body", R"({"x":1})"}}}}}});
  const auto profile = load_native_profile(::kesu::testing::tree_variable("KESU_LOGIN_PROFILE")).value();
  auto body = request_tokens(profile, peer.url("/oidc/token"), "the code", "verifier");
  ASSERT_TRUE(body) << outcome(body);
  EXPECT_EQ(body->view(), R"({"x":1})");
  const auto request = peer.requests().at(0);
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["headers"]["accept"], "application/json");
  EXPECT_EQ(request["headers"]["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(request["body"],
            std::string(token_request_form(profile, "the code", "verifier").view()));
  EXPECT_TRUE(request["body"].get<std::string>().starts_with(
      "grant_type=authorization_code&client_id=" + profile.client_id + "&redirect_uri="));
}

// A token answer whose ID token names `kid` (the signature does not matter to the cache).
Document answer_naming(std::string_view kid) {
  Document d = Document::object();
  const std::string header = R"({"alg":"RS256","kid":")" + std::string(kid) + R"("})";
  d["id_token"] =
      WipedText(base::base64::encode_url(std::span(
                    reinterpret_cast<const std::uint8_t*>(header.data()), header.size())) +
                ".e30.AA");
  return d;
}

TEST_F(IdentityProvider, KeySetsAreFetchedOnceAnHourUnlessATokenNamesANewKey) {
  const auto keys = dir_.path / "keys.json";
  std::ofstream(keys) << R"({"keys":[{"kid":"a"},{"kid":" "},{"kid":2},7]})";
  ControlPlanePeer peer(dir_, {{"routes", {{"GET /broken", {{"status", 500}}}}},
                               {"files", {{"/jwks", keys.string()}}}});
  const std::string url = peer.url("/jwks");
  ASSERT_TRUE(fetch_jwks(url, answer_naming("a")));
  ASSERT_TRUE(fetch_jwks(url, answer_naming("a")));
  ASSERT_TRUE(fetch_jwks(url, Document::object()));  // no key asked for
  EXPECT_EQ(peer.count_path("/jwks"), 1u);

  std::ofstream(keys) << R"({"keys":[{"kid":"a"},{"kid":"b"}]})";
  auto refreshed = fetch_jwks(url, answer_naming("b"));
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(*refreshed, R"({"keys":[{"kid":"a"},{"kid":"b"}]})");
  EXPECT_EQ(peer.count_path("/jwks"), 2u);
  ASSERT_TRUE(fetch_jwks(url, answer_naming("b")));
  // A blank key id is never in the set: asking for it always fetches.
  ASSERT_TRUE(fetch_jwks(url, answer_naming("c")));
  ASSERT_TRUE(fetch_jwks(url, answer_naming("c")));
  EXPECT_EQ(peer.count_path("/jwks"), 4u);

  // Eight URLs at most: a ninth empties the cache.
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(fetch_jwks(url + "?" + std::to_string(i), answer_naming("a")));
  ASSERT_TRUE(fetch_jwks(url, answer_naming("a")));
  EXPECT_EQ(peer.count_path("/jwks"), 4u + 8u + 1u);

  auto failed = fetch_jwks(peer.url("/broken"), answer_naming("a"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            (FlowError{"http_500 Internal Server Error", "identity", Kind::failed, false}));
}

// ID tokens signed by Node. Every case starts from a valid token answer, signed at `now`.
class IdTokenCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    now_ = static_cast<std::int64_t>(std::time(nullptr));
    profile_ = std::make_unique<NativeOidcProfile>(load_native_profile(::kesu::testing::tree_variable("KESU_LOGIN_PROFILE")).value());
  }
  static void TearDownTestSuite() { profile_.reset(); }

  json base_claims() const {
    return {{"iss", profile_->issuer},
            {"sub", "user-1"},
            {"aud", profile_->client_id},
            {"exp", now_ + 300},
            {"iat", now_},
            {"auth_time", now_ - 10},
            {"nonce", "n-1"},
            {"email_verified", true},
            {"sid", "sid-1"}};
  }
  static json base_answer() {
    return {{"token_type", "Bearer"},
            {"access_token", "at-1"},
            {"refresh_token", "rt-1"},
            {"expires_in", 3600}};
  }

  static inline std::int64_t now_ = 0;
  static inline std::unique_ptr<NativeOidcProfile> profile_;
  testing::PeerEnvironment environment_;
  peers::TempDir dir_;
};

TEST_F(IdTokenCheck, EveryClaimRuleOnRealSignatures) {
  struct Case {
    const char* what;
    json claims_patch;                        // merged into the claims (null removes)
    json answer_patch = json::object();       // merged into the token answer
    std::string key = "main";                 // main, other (same kid), small (1024 bits)
    std::optional<std::string> subject = {};  // a refresh
    bool tamper = false;
    std::optional<std::string> at_hash_for = {};
    std::string code = "";  // "" : the record is built
  };
  const std::vector<Case> cases = {
      {"valid", json::object()},
      {"iat 60 s ahead", {{"iat", now_ + 60}, {"auth_time", now_ + 60}}},
      {"iat 61 s ahead",
       {{"iat", now_ + 61}},
       json::object(),
       "main",
       {},
       false,
       {},
       "jwt_claims_invalid"},
      {"nbf 30 s ahead", {{"nbf", now_ + 30}}},
      {"nbf 31 s ahead",
       {{"nbf", now_ + 31}},
       json::object(),
       "main",
       {},
       false,
       {},
       "jwt_claims_invalid"},
      {"fractional iat is not checked there",
       {{"iat", 1.5}},
       json::object(),
       "main",
       {},
       false,
       {},
       "missing_iat"},
      {"exp now", {{"exp", now_}}, json::object(), "main", {}, false, {}, "jwt_expired"},
      {"exp fractional", {{"exp", 1e10 + 0.5}}, json::object(), "main", {}, false, {}, "jwt_exp"},
      {"exp past 2^63-1",
       {{"exp", 9223372036854775808ull}},
       json::object(),
       "main",
       {},
       false,
       {},
       "jwt_exp"},
      {"no exp", {{"exp", nullptr}}, json::object(), "main", {}, false, {}, "jwt_exp"},
      {"email_verified as text",
       {{"email_verified", "true"}},
       json::object(),
       "main",
       {},
       false,
       {},
       "jwt_email_not_verified"},
      {"email_verified false",
       {{"email_verified", false}},
       json::object(),
       "main",
       {},
       false,
       {},
       "jwt_email_not_verified"},
      {"no aud", {{"aud", nullptr}}, json::object(), "main", {}, false, {}, "jwt_aud_missing"},
      {"aud a number", {{"aud", 5}}, json::object(), "main", {}, false, {}, "jwt_aud_invalid"},
      {"aud another client",
       {{"aud", "other"}},
       json::object(),
       "main",
       {},
       false,
       {},
       "jwt_claims_invalid"},
      {"aud array of the client", {{"aud", json::array({profile_->client_id})}}},
      {"aud array of two without azp",
       {{"aud", json::array({"other", profile_->client_id})}},
       json::object(),
       "main",
       {},
       false,
       {},
       "jwt_claims_invalid"},
      {"aud array of two with azp",
       {{"aud", json::array({"other", profile_->client_id})}, {"azp", profile_->client_id}}},
      {"azp another client",
       {{"azp", "other"}},
       json::object(),
       "main",
       {},
       false,
       {},
       "jwt_claims_invalid"},
      {"iss of another",
       {{"iss", profile_->issuer + "/"}},
       json::object(),
       "main",
       {},
       false,
       {},
       "jwt_iss_mismatch"},
      {"another nonce",
       {{"nonce", "n-2"}},
       json::object(),
       "main",
       {},
       false,
       {},
       "jwt_nonce_mismatch"},
      {"no nonce at sign-in",
       {{"nonce", nullptr}},
       json::object(),
       "main",
       {},
       false,
       {},
       "missing_field:nonce"},
      {"no nonce at refresh", {{"nonce", nullptr}}, json::object(), "main", "user-1"},
      {"another subject at refresh",
       json::object(),
       json::object(),
       "main",
       "user-2",
       false,
       {},
       "sub_changed"},
      {"token_type in capitals", json::object(), {{"token_type", "BEARER"}}},
      {"token_type mac",
       json::object(),
       {{"token_type", "mac"}},
       "main",
       {},
       false,
       {},
       "token_type_not_bearer"},
      {"at_hash of the access token", json::object(), json::object(), "main", {}, false, "at-1"},
      {"at_hash of another token",
       json::object(),
       json::object(),
       "main",
       {},
       false,
       "at-2",
       "at_hash_mismatch"},
      {"at_hash a number",
       {{"at_hash", 1}},
       json::object(),
       "main",
       {},
       false,
       {},
       "at_hash_not_string"},
      {"auth_time 61 s after iat",
       {{"auth_time", now_ + 61}},
       json::object(),
       "main",
       {},
       false,
       {},
       "auth_time_invalid"},
      {"auth_time 0",
       {{"auth_time", 0}},
       json::object(),
       "main",
       {},
       false,
       {},
       "auth_time_invalid"},
      {"no auth_time",
       {{"auth_time", nullptr}},
       json::object(),
       "main",
       {},
       false,
       {},
       "missing_auth_time"},
      {"no expires_in",
       json::object(),
       {{"expires_in", nullptr}},
       "main",
       {},
       false,
       {},
       "missing_expires_in"},
      {"no refresh_token",
       json::object(),
       {{"refresh_token", nullptr}},
       "main",
       {},
       false,
       {},
       "missing_field:refresh_token"},
      {"no sid", {{"sid", nullptr}}, json::object(), "main", {}, false, {}, "missing_field:sid"},
      {"changed after signing",
       json::object(),
       json::object(),
       "main",
       {},
       true,
       {},
       "jwt_signature_invalid"},
      {"signed by another key of the same kid",
       json::object(),
       json::object(),
       "other",
       {},
       false,
       {},
       "jwt_signature_invalid"},
      {"a 1024-bit key",
       json::object(),
       json::object(),
       "small",
       {},
       false,
       {},
       "jwk_modulus_size_invalid"},
  };
  json spec = {
      {"keys",
       {{"main", {{"bits", 2048}}}, {"other", {{"bits", 2048}}}, {"small", {{"bits", 1024}}}}},
      {"jwks",
       {{"set", {{{"key", "main"}, {"kid", "main"}}, {{"key", "small"}, {"kid", "small"}}}}}},
      {"tokens", json::object()}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    json claims = base_claims();
    claims.merge_patch(cases[i].claims_patch);
    json token = {{"key", cases[i].key},
                  {"kid", cases[i].key == "small" ? "small" : "main"},
                  {"claims", claims},
                  {"tamper", cases[i].tamper}};
    if (cases[i].at_hash_for) token["at_hash_for"] = *cases[i].at_hash_for;
    spec["tokens"][std::to_string(i)] = token;
  }
  const json minted = testing::mint(dir_, spec);
  const std::string jwks = minted["jwks"]["set"].dump();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    json answer = base_answer();
    answer["id_token"] = minted["tokens"][std::to_string(i)];
    answer.merge_patch(c.answer_patch);
    const Document response = parse_document(answer.dump()).value();
    auto record = verify_id_token(response, *profile_, jwks, "n-1", c.subject, now_);
    if (c.code.empty()) {
      EXPECT_TRUE(record) << c.what << ": " << record.error().code;
    } else if (!record) {
      EXPECT_EQ(record.error().code, c.code) << c.what;
      EXPECT_EQ(record.error().stage, "identity") << c.what;
      EXPECT_EQ(record.error().kind, c.code == "sub_changed" ? Kind::unauthorized : Kind::failed)
          << c.what;
    } else {
      ADD_FAILURE() << c.what << ": accepted, wanted " << c.code;
    }
  }

  // The record of the valid token: its twelve members in order, and the access token expiring
  // with the ID token, which ends before the answer's expires_in does.
  json answer = base_answer();
  answer["id_token"] = minted["tokens"]["0"];
  auto record = verify_id_token(parse_document(answer.dump()).value(), *profile_, jwks, "n-1",
                                std::nullopt, now_);
  ASSERT_TRUE(record);
  EXPECT_EQ(std::string(write_document(*record)->view()),
            json({{"access_expires_at", now_ + 300},
                  {"access_token", "at-1"},
                  {"auth_time", now_ - 10},
                  {"client_id", profile_->client_id},
                  {"id_token", minted["tokens"]["0"]},
                  {"issuer", profile_->issuer},
                  {"nonce", "n-1"},
                  {"profile_sha256", profile_->profile_sha256},
                  {"refresh_token", "rt-1"},
                  {"schema", "vaxo.native-auth.v2"},
                  {"sid", "sid-1"},
                  {"subject", "user-1"}})
                .dump());
  answer["expires_in"] = 60;
  record = verify_id_token(parse_document(answer.dump()).value(), *profile_, jwks, "n-1",
                           std::nullopt, now_);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["access_expires_at"], now_ + 60);
}

}  // namespace
}  // namespace kesu::launcher
