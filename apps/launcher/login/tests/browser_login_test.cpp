// The pieces of the browser sign-in that need no peer: the authorization URL, the grant check
// and the clock.
#include "launcher/login/browser_login.h"

#include <gtest/gtest.h>

#include "launcher/login/app_grant.h"

namespace kesu::launcher {
namespace {

NativeOidcProfile profile(bool logto) {
  NativeOidcProfile p{
      .endpoint = base::url::Url::parse("https://api.kesu.test/").value(),
      .redirect_uri = base::url::Url::parse("http://127.0.0.1:47811/vaxo-login/").value(),
      .issuer = "https://id.kesu.test/oidc",
      .client_id = logto ? "kesu-desktop-dev" : "vaxo-mainland-native",
      .region = "mainland",
      .profile_sha256 = std::string(64, 'a'),
      .provider = logto ? "logto" : "keycloak",
      .discovery_uri = "https://id.kesu.test/oidc/.well-known/openid-configuration",
      .account_base = "https://id.kesu.test/account",
      .resource = std::nullopt,
  };
  if (logto) p.resource = "https://api.kesu.test/";
  return p;
}

TEST(AuthorizationUrl, ParametersInOrderAfterTheEndpointsOwnQuery) {
  // RFC 7636's example verifier and its S256 challenge.
  constexpr std::string_view kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  constexpr std::string_view kTail =
      "&client_id=vaxo-mainland-native&redirect_uri=http%3A%2F%2F127.0.0.1%3A47811%2Fvaxo-login%"
      "2F&state=s+1&nonce=n%2F1&code_challenge_method=S256&"
      "code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
  const struct {
    bool logto;
    bool registration;
    std::string_view endpoint;
    std::string url;
  } cases[] = {
      {false, true, "https://id.kesu.test/auth",
       "https://id.kesu.test/auth?response_type=code&scope=openid+email+profile&prompt=login&max_"
       "age=0" +
           std::string(kTail)},
      {false, false, "https://id.kesu.test/auth?kc_idp_hint=x",
       "https://id.kesu.test/auth?kc_idp_hint=x&response_type=code&scope=openid+email+profile&"
       "prompt=login&max_age=0" +
           std::string(kTail)},
      {false, false, "https://id.kesu.test/auth?",
       "https://id.kesu.test/auth?response_type=code&scope=openid+email+profile&prompt=login&max_"
       "age=0" +
           std::string(kTail)},
      {true, true, "https://id.kesu.test/oidc/auth",
       "https://id.kesu.test/oidc/auth?response_type=code&scope=openid+email+profile+offline_"
       "access&prompt=login+consent&max_age=0&client_id=kesu-desktop-dev&redirect_uri=http%3A%2F%"
       "2F127.0.0.1%3A47811%2Fvaxo-login%2F&state=s+1&nonce=n%2F1&code_challenge_method=S256&code_"
       "challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&resource=https%3A%2F%2Fapi.kesu."
       "test%2F&first_screen=register"},
      {true, false, "not a url", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_authorization_url(profile(c.logto), c.endpoint, "s 1", "n/1", kVerifier,
                                      c.registration)
                  .view(),
              c.url)
        << c.endpoint;
  }
}

TEST(AppGrant, OnlyTheUserRoleTheProfilesRegionAndTheAppContextPass) {
  const struct {
    std::string_view answer;
    bool ok;
  } cases[] = {
      {R"({"role":"user","region":"mainland","context":"app","token":"t"})", true},
      {R"({"role":"User","region":"mainland","context":"app"})", false},
      {R"({"role":"users","region":"mainland","context":"app"})", false},
      {R"({"role":"user","region":"Mainland","context":"app"})", false},
      {R"({"role":"user","region":"mainland","context":"apps"})", false},
      {R"({"role":"user","region":"mainland"})", false},
      {R"({"role":["user"],"region":"mainland","context":"app"})", false},
  };
  for (const auto& c : cases) {
    const auto answer = parse_document(c.answer).value();
    const auto checked = check_app_grant("mainland", answer);
    EXPECT_EQ(checked.has_value(), c.ok) << c.answer;
    if (!c.ok) {
      EXPECT_EQ(checked.error(), "app_grant_invalid");
    }
  }
  Document body = Document::object();
  const auto record = parse_document(R"({"id_token":"a.b.c"})").value();
  ASSERT_TRUE(add_login_id_token("keycloak", record, body).has_value());
  EXPECT_EQ(write_document(body)->view(), "{}");
  ASSERT_TRUE(add_login_id_token("logto", record, body).has_value());
  EXPECT_EQ(write_document(body)->view(), R"({"id_token":"a.b.c"})");
  EXPECT_EQ(add_login_id_token("logto", parse_document(R"({"id_token":" "})").value(), body),
            std::unexpected(std::string("empty_field:id_token")));
}

TEST(Clock, UnixSecondsAreTheWallClock) {
  const auto now = unix_now_secs();
  EXPECT_GT(now, 1'700'000'000);
  EXPECT_LE(now - std::time(nullptr), 1);
}

}  // namespace
}  // namespace kesu::launcher
