// The refresh and revocation forms, the same-login check of a refresh, and the stored records
// that are refused before any request.
#include "launcher/login/identity_refresh.h"

#include <gtest/gtest.h>

namespace kesu::launcher {
namespace {

NativeOidcProfile unreachable_profile() {
  // Discovery at a port nothing listens on: a request would fail with another code.
  return parse_native_profile(parse_document(R"({
    "schema": "vaxo.native-oidc.v2", "provider": "logto", "endpoint": "https://127.0.0.1:1/",
    "region": "mainland", "issuer": "https://127.0.0.1:1/oidc", "client_id": "desk",
    "redirect_uri": "http://127.0.0.1:47811/vaxo-login/",
    "discovery_uri": "https://127.0.0.1:1/oidc/.well-known/openid-configuration",
    "resource": "https://api.example/", "account_base": "https://127.0.0.1:1/account"})")
                                  .value(),
                              std::string(64, 'a'))
      .value();
}

Document doc(std::string_view text) {
  return parse_document(text).value();
}

TEST(IdentityRefresh, FormsInOrderFormEncoded) {
  NativeOidcProfile profile = unreachable_profile();
  EXPECT_EQ(refresh_request_form(profile, "r/+ t").view(),
            "grant_type=refresh_token&client_id=desk&refresh_token=r%2F%2B+t"
            "&resource=https%3A%2F%2Fapi.example%2F");
  EXPECT_EQ(revocation_request_form(profile, "r/+ t").view(),
            "client_id=desk&token_type_hint=refresh_token&token=r%2F%2B+t");
  profile.resource.reset();
  EXPECT_EQ(refresh_request_form(profile, "rt").view(),
            "grant_type=refresh_token&client_id=desk&refresh_token=rt");
}

TEST(IdentityRefresh, TheSameLoginOrRefused) {
  const char* stored = R"({"subject":"u","sid":"s","auth_time":100})";
  const struct {
    const char* stored;
    const char* fresh;
    bool same;
  } cases[] = {
      {stored, R"({"subject":"u","sid":"s","auth_time":100,"access_token":"new"})", true},
      {stored, R"({"subject":"u","sid":"s","auth_time":101})", false},
      {stored, R"({"subject":"v","sid":"s","auth_time":100})", false},
      {stored, R"({"subject":"u","sid":"t","auth_time":100})", false},
      {stored, R"({"subject":"u","auth_time":100})", false},
      {stored, R"({"subject":"u","sid":"s","auth_time":100.0})", false},
      {stored, R"({"subject":"u","sid":"s","auth_time":"100"})", false},
      {R"({"subject":"u","sid":"s","auth_time":1.0})",
       R"({"subject":"u","sid":"s","auth_time":1.0})", false},
      {R"({"subject":"u","sid":null,"auth_time":100})",
       R"({"subject":"u","sid":null,"auth_time":100})", false},
      {R"({"subject":"u","sid":"s"})", R"({"subject":"u","sid":"s"})", false},
  };
  for (const auto& c : cases) {
    auto same = check_refreshed_identity(doc(c.stored), doc(c.fresh));
    EXPECT_EQ(same.has_value(), c.same) << c.fresh;
    if (!same) {
      EXPECT_EQ(same.error(), (FlowError{"refresh_identity_changed", "identity",
                                         FlowError::Kind::unauthorized, false}));
    }
  }
}

TEST(IdentityRefresh, StoredRecordsRefusedBeforeAnyRequest) {
  const NativeOidcProfile profile = unreachable_profile();
  const std::string valid =
      R"("schema":"vaxo.native-auth.v2","issuer":"https://127.0.0.1:1/oidc","client_id":"desk",)"
      R"("profile_sha256":")" +
      std::string(64, 'a') + R"(","subject":"u","sid":"s","nonce":"n")";
  const struct {
    std::string state;
    std::string code;
  } cases[] = {
      {"{}", "missing_email_auth"},
      {R"({"email_auth":"x"})", "missing_email_auth"},
      // A fractional authentication time can never be refreshed.
      {R"({"email_auth":{)" + valid + R"(,"auth_time":1.0,"refresh_token":"rt"}})",
       "saved_authority_mismatch"},
      {R"({"email_auth":{)" + valid + R"(,"auth_time":1,"refresh_token":" "}})",
       "saved_authority_mismatch"},
      {R"({"email_auth":{)" + valid + R"(,"auth_time":1}})", "refresh_token"},
  };
  for (const auto& c : cases) {
    auto fresh = refresh_identity_session(profile, doc(c.state));
    ASSERT_FALSE(fresh) << c.state;
    EXPECT_EQ(fresh.error().code, c.code) << c.state;
    EXPECT_EQ(fresh.error().kind, FlowError::Kind::unauthorized) << c.state;
    EXPECT_FALSE(fresh.error().network) << c.state;
    // Nothing to revoke either: a failure, without a request.
    EXPECT_TRUE(revoke_refresh_token(doc(c.state), profile)) << c.state;
  }
}

}  // namespace
}  // namespace kesu::launcher
