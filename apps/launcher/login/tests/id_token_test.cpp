// What the ID-token check refuses before it looks at a signature, the Base64url reading and the
// token request's form. The signature and the claims are checked against tokens minted by a real
// provider library in the integration tests.
#include "launcher/login/id_token.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "launcher/login/idp_request.h"

namespace kesu::launcher {
namespace {

std::string b64(std::string_view text) {
  return base::base64::encode_url(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

NativeOidcProfile test_profile() {
  return parse_native_profile(parse_document(R"({
    "schema": "vaxo.native-oidc.v2", "provider": "logto", "endpoint": "https://api.example/",
    "region": "mainland", "issuer": "https://id.example/oidc", "client_id": "desk",
    "redirect_uri": "http://127.0.0.1:47811/vaxo-login/",
    "discovery_uri": "https://id.example/oidc/.well-known/openid-configuration",
    "resource": "https://api.example/", "account_base": "https://id.example/account"})")
                                  .value())
      .value();
}

TEST(DecodeBase64url, PaddingDroppedThenStrict) {
  EXPECT_EQ(decode_base64url("aGk"), (std::vector<std::uint8_t>{'h', 'i'}));
  EXPECT_EQ(decode_base64url("aGk="), (std::vector<std::uint8_t>{'h', 'i'}));
  EXPECT_EQ(decode_base64url("aGk==="), (std::vector<std::uint8_t>{'h', 'i'}));
  EXPECT_EQ(decode_base64url("").value(), std::vector<std::uint8_t>{});
  EXPECT_EQ(decode_base64url("aG+k").error(), "base64url_invalid");  // the standard alphabet
  EXPECT_EQ(decode_base64url("a").error(), "base64url_invalid");
  EXPECT_EQ(decode_base64url("aGl").error(), "base64url_invalid");  // bits left over
  EXPECT_EQ(decode_base64url("a=Gk").error(), "base64url_invalid");
  EXPECT_TRUE(decode_base64url(std::string(kBase64urlLimit, 'A')));
  EXPECT_EQ(decode_base64url(std::string(kBase64urlLimit + 1, 'A')).error(), "base64url_too_large");
}

TEST(TokenRequestForm, FieldsInOrderFormEncoded) {
  const NativeOidcProfile profile = test_profile();
  EXPECT_EQ(
      token_request_form(profile, "c/+ d", "v~1").view(),
      "grant_type=authorization_code&client_id=desk&redirect_uri=http%3A%2F%2F127.0.0.1%3A47811"
      "%2Fvaxo-login%2F&code=c%2F%2B+d&code_verifier=v%7E1&resource=https%3A%2F%2Fapi.example%2F");
  NativeOidcProfile without_resource = test_profile();
  without_resource.resource.reset();
  EXPECT_TRUE(token_request_form(without_resource, "c", "v").view().ends_with("code_verifier=v"));
}

// A token whose signature part is never reached: every case fails earlier.
std::string token_with_header(std::string_view header) {
  return b64(header) + "." + b64(R"({"iss":"https://id.example/oidc"})") + ".AAAA";
}

Document response_with(std::string_view id_token) {
  Document d = Document::object();
  d["id_token"] = WipedText(id_token);
  return d;
}

TEST(VerifyIdToken, HeaderAndKeySetRefusalsComeBeforeTheSignature) {
  const NativeOidcProfile profile = test_profile();
  const std::string rs256 = token_with_header(R"({"alg":"RS256","kid":"k1"})");
  const std::string n256 = b64(std::string(256, '\xc1'));
  const std::string good_key = R"({"kty":"RSA","kid":"k1","n":")" + n256 + R"(","e":"AQAB"})";
  const struct {
    const char* what;
    Document response;
    std::string jwks;
    std::string_view code;
  } cases[] = {
      {"no token", Document::object(), "{}", "missing_field:id_token"},
      {"two parts", response_with("a.b"), "{}", "jwt_parts_invalid"},
      {"four parts", response_with("a.b.c.d"), "{}", "jwt_parts_invalid"},
      {"header not Base64url", response_with("a+b.c.d"), "{}", "base64url_invalid"},
      {"header not JSON", response_with(b64("{") + ".e30.AA"), "{}", "jwt_header_json"},
      {"header an array", response_with(token_with_header("[]")), "{}", "jwt_header_object"},
      {"no alg", response_with(token_with_header(R"({"kid":"k1"})")), "{}", "missing_field:alg"},
      {"HS256", response_with(token_with_header(R"({"alg":"HS256","kid":"k1"})")), "{}",
       "jwt_header_forbidden"},
      {"crit of any value",
       response_with(token_with_header(R"({"alg":"RS256","kid":"k1","crit":null})")), "{}",
       "jwt_header_forbidden"},
      {"jku", response_with(token_with_header(R"({"alg":"RS256","kid":"k1","jku":"https://x/"})")),
       "{}", "jwt_header_forbidden"},
      {"x5u", response_with(token_with_header(R"({"alg":"RS256","kid":"k1","x5u":""})")), "{}",
       "jwt_header_forbidden"},
      {"no kid", response_with(token_with_header(R"({"alg":"RS256"})")), "{}", "missing_field:kid"},
      {"key set not JSON", response_with(rs256), "{", "jwks_json"},
      {"no keys", response_with(rs256), R"({"keys":{}})", "jwks_keys_missing"},
      {"empty keys", response_with(rs256), R"({"keys":[]})", "jwk_kid_not_found"},
      {"another kid", response_with(rs256), R"({"keys":[{"kid":"k2"}]})", "jwk_kid_not_found"},
      {"an entry no object", response_with(rs256), R"({"keys":[)" + good_key + R"(,1]})",
       "jwk_not_object"},
      {"an entry without kid", response_with(rs256), R"({"keys":[{"kty":"RSA"},)" + good_key + "]}",
       "missing_field:kid"},
      {"two entries with the kid", response_with(rs256),
       R"({"keys":[)" + good_key + "," + good_key + "]}", "jwk_duplicate_kid"},
      {"kty EC", response_with(rs256), R"({"keys":[{"kid":"k1","kty":"EC"}]})", "jwk_type_invalid"},
      {"use enc", response_with(rs256), R"({"keys":[{"kid":"k1","kty":"RSA","use":"enc"}]})",
       "jwk_type_invalid"},
      {"alg RS512", response_with(rs256), R"({"keys":[{"kid":"k1","kty":"RSA","alg":"RS512"}]})",
       "jwk_type_invalid"},
      {"1024-bit modulus", response_with(rs256),
       R"({"keys":[{"kid":"k1","kty":"RSA","n":")" + b64(std::string(128, '\xc1')) +
           R"(","e":"AQAB"}]})",
       "jwk_modulus_size_invalid"},
      {"a modulus of 1025 bytes", response_with(rs256),
       R"({"keys":[{"kid":"k1","kty":"RSA","n":")" + b64(std::string(1025, '\xc1')) +
           R"(","e":"AQAB"}]})",
       "jwk_modulus_size_invalid"},
      {"no e", response_with(rs256), R"({"keys":[{"kid":"k1","kty":"RSA","n":")" + n256 + R"("}]})",
       "missing_field:e"},
      {"a signature that does not verify", response_with(rs256), R"({"keys":[)" + good_key + "]}",
       "jwt_signature_invalid"},
  };
  for (const auto& c : cases) {
    auto record =
        verify_id_token(c.response, profile, c.jwks, "nonce", std::nullopt, 1'700'000'000);
    ASSERT_FALSE(record) << c.what;
    EXPECT_EQ(record.error(),
              (FlowError{std::string(c.code), "identity", FlowError::Kind::failed, false}))
        << c.what << ": " << record.error().code;
  }
}

}  // namespace
}  // namespace kesu::launcher
