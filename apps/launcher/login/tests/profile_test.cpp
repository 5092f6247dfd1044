// The login profile: the pinned file, the member rules of both versions, and the text members of
// provider documents.
#include "base/testing/tree.h"
#include "launcher/login/profile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "launcher/files/tests/scratch_dir.h"

namespace kesu::launcher {
namespace {

using testing::ScratchDir;

constexpr std::string_view kV2 = R"({
  "schema": "vaxo.native-oidc.v2",
  "provider": "logto",
  "endpoint": "https://api.example/",
  "region": "mainland",
  "issuer": "https://id.example/oidc",
  "client_id": "desk_top-1",
  "redirect_uri": "http://127.0.0.1:47811/vaxo-login/",
  "discovery_uri": "https://id.example/oidc/.well-known/openid-configuration",
  "resource": "https://api.example/resource",
  "account_base": "https://id.example/account/"
})";

constexpr std::string_view kV1 = R"({
  "schema": "vaxo.native-oidc.v1",
  "endpoint": "https://api.example",
  "region": "overseas",
  "issuer": "https://kc.example/auth/realms/main/",
  "client_id": "vaxo-overseas-native",
  "redirect_uri": "http://127.0.0.1:50000/vaxo-login/"
})";

std::string pin_of(std::string_view bytes) {
  return base::sha256::hex(bytes).value();
}

Document with(Document d, std::string_view key, Document value) {
  d[WipedText(key)] = std::move(value);
  return d;
}
Document with(std::string_view base, std::string_view key, Document value) {
  return with(parse_document(base).value(), key, std::move(value));
}
Document without(std::string_view base, std::string_view key) {
  Document d = parse_document(base).value();
  d.erase(WipedText(key));
  return d;
}

TEST(ParseNativeProfile, VersionTwoKeepsItsAddressesNormalised) {
  auto profile = parse_native_profile(parse_document(kV2).value(), std::string(64, 'A'));
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->endpoint.href(), "https://api.example/");
  EXPECT_EQ(profile->redirect_uri.href(), "http://127.0.0.1:47811/vaxo-login/");
  EXPECT_EQ(profile->issuer, "https://id.example/oidc");
  EXPECT_EQ(profile->provider, "logto");
  EXPECT_EQ(profile->discovery_uri, "https://id.example/oidc/.well-known/openid-configuration");
  EXPECT_EQ(profile->account_base, "https://id.example/account");  // without the final "/"
  EXPECT_EQ(profile->resource, "https://api.example/resource");
  EXPECT_EQ(profile->profile_sha256, std::string(64, 'a'));
}

TEST(ParseNativeProfile, VersionOneDerivesFromTheIssuer) {
  auto profile = parse_native_profile(parse_document(kV1).value());
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->endpoint.href(), "https://api.example/");
  EXPECT_EQ(profile->issuer, "https://kc.example/auth/realms/main");
  EXPECT_EQ(profile->provider, "keycloak");
  EXPECT_EQ(profile->discovery_uri,
            "https://kc.example/auth/realms/main/.well-known/openid-configuration");
  EXPECT_EQ(profile->account_base, "https://kc.example/auth/realms/main/account/");
  EXPECT_EQ(profile->resource, std::nullopt);
  EXPECT_EQ(profile->profile_sha256, native_profile_pin());
}

TEST(ParseNativeProfile, EachRuleHasItsCode) {
  const struct {
    const char* what;
    Document object;
    std::string_view code;
  } cases[] = {
      {"no schema", without(kV2, "schema"), "missing_field:schema"},
      {"an eleventh member", with(kV2, "extra", "x"), "profile_schema_invalid"},
      {"version 1 with a provider", with(kV1, "provider", "logto"), "profile_schema_invalid"},
      {"version 1 with version 2's count",
       with(with(with(with(kV1, "a", "1"), "b", "1"), "c", "1"), "d", "1"),
       "profile_schema_invalid"},
      {"another schema", with(kV2, "schema", "vaxo.native-oidc.v3"), "profile_schema_invalid"},
      {"a number for a text", with(kV2, "region", 1), "missing_field:region"},
      {"only white space", with(kV2, "client_id", " \u3000"), "empty_field:client_id"},
      {"a member of the other version",
       with(without(kV2, "resource"), "account", "https://id.example/account"),
       "missing_field:resource"},
      {"endpoint no URL", with(kV2, "endpoint", "api.example"), "bad_endpoint"},
      {"issuer no URL", with(kV2, "issuer", "https://[::1"), "bad_issuer"},
      {"redirect no URL", with(kV2, "redirect_uri", "127.0.0.1:1/"), "bad_redirect"},
      {"endpoint with a path", with(kV2, "endpoint", "https://api.example/v1/"),
       "profile_endpoint_invalid"},
      {"endpoint over http", with(kV2, "endpoint", "http://api.example/"),
       "profile_endpoint_invalid"},
      {"endpoint with a user", with(kV2, "endpoint", "https://u@api.example/"),
       "profile_endpoint_invalid"},
      {"endpoint with an empty query", with(kV2, "endpoint", "https://api.example/?"),
       "profile_endpoint_invalid"},
      {"issuer with a fragment", with(kV2, "issuer", "https://id.example/oidc#x"),
       "profile_issuer_invalid"},
      {"realm path without a realm", with(kV1, "issuer", "https://kc.example/realms/"),
       "profile_v1_issuer_path_invalid"},
      {"no realm path", with(kV1, "issuer", "https://kc.example/auth/main"),
       "profile_v1_issuer_path_invalid"},
      {"unknown region", with(kV2, "region", "moon"), "profile_client_invalid"},
      {"version 1 client of the other region", with(kV1, "client_id", "vaxo-mainland-native"),
       "profile_client_invalid"},
      {"a full stop in the client", with(kV2, "client_id", "desk.top"), "profile_client_invalid"},
      {"129 characters", with(kV2, "client_id", WipedText(129, 'c')), "profile_client_invalid"},
      {"redirect on port 80", with(kV2, "redirect_uri", "http://127.0.0.1:80/vaxo-login/"),
       "profile_redirect_invalid"},
      {"redirect on port 1023", with(kV2, "redirect_uri", "http://127.0.0.1:1023/vaxo-login/"),
       "profile_redirect_invalid"},
      {"redirect to localhost", with(kV2, "redirect_uri", "http://localhost:47811/vaxo-login/"),
       "profile_redirect_invalid"},
      {"redirect without the final /",
       with(kV2, "redirect_uri", "http://127.0.0.1:47811/vaxo-login"), "profile_redirect_invalid"},
      {"redirect with a query", with(kV2, "redirect_uri", "http://127.0.0.1:47811/vaxo-login/?a"),
       "profile_redirect_invalid"},
      {"redirect over https", with(kV2, "redirect_uri", "https://127.0.0.1:47811/vaxo-login/"),
       "profile_redirect_invalid"},
      {"another provider", with(kV2, "provider", "keycloak"), "profile_logto_issuer_invalid"},
      {"issuer path not /oidc", with(kV2, "issuer", "https://id.example/oidc/"),
       "profile_logto_issuer_invalid"},
      {"discovery no URL", with(kV2, "discovery_uri", "nothing"), "bad_discovery"},
      {"account no URL", with(kV2, "account_base", "nothing"), "bad_account"},
      {"resource no URL", with(kV2, "resource", "nothing"), "bad_resource"},
      {"discovery with a final /",
       with(kV2, "discovery_uri", "https://id.example/oidc/.well-known/openid-configuration/"),
       "profile_logto_urls_invalid"},
      {"account on another host", with(kV2, "account_base", "https://other.example/account/"),
       "profile_logto_urls_invalid"},
      {"account on another port", with(kV2, "account_base", "https://id.example:8443/account"),
       "profile_logto_urls_invalid"},
      {"account elsewhere", with(kV2, "account_base", "https://id.example/profile/"),
       "profile_logto_urls_invalid"},
      {"resource over http", with(kV2, "resource", "http://api.example/"),
       "profile_logto_urls_invalid"},
  };
  for (const auto& c : cases) {
    auto profile = parse_native_profile(c.object);
    ASSERT_FALSE(profile) << c.what;
    EXPECT_EQ(profile.error(), c.code) << c.what;
  }
  // The default port written out counts as no port; a mixed-case issuer host is normalised.
  auto explicit_default =
      parse_native_profile(with(kV2, "account_base", "https://ID.example:443/account"));
  ASSERT_TRUE(explicit_default) << explicit_default.error();
  EXPECT_EQ(explicit_default->account_base, "https://id.example/account");
}

TEST(LoadNativeProfile, TheBytesMustMatchThePin) {
  ScratchDir dir;
  const auto path = dir.write("native-login.json", kV2);
  const std::string pin = pin_of(kV2);
  auto profile = load_native_profile(path, pin);
  ASSERT_TRUE(profile) << profile.error().code;
  EXPECT_EQ(profile->profile_sha256, pin);
  std::string upper = pin;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(load_native_profile(path, upper));

  // One more blank changes the digest before any JSON rule is looked at.
  const auto spaced = dir.write("spaced.json", std::string(kV2) + " ");
  EXPECT_EQ(
      load_native_profile(spaced, pin).error(),
      (FlowError{"profile_sha256_mismatch", "configuration", FlowError::Kind::failed, false}));
}

TEST(LoadNativeProfile, FileAndPinFailuresInTheirOrder) {
  ScratchDir dir;
  const auto code = [](const std::expected<NativeOidcProfile, FlowError>& r) {
    return r ? std::string("(loaded)") : r.error().code;
  };
  const auto good = dir.write("good.json", kV2);
  EXPECT_EQ(code(load_native_profile(good, std::string(63, 'a'))), "bad_expected_hash");
  EXPECT_EQ(code(load_native_profile(good, std::string(64, 'g'))), "bad_expected_hash");

  const std::string big(kProfileFileLimit + 1, ' ');
  EXPECT_EQ(code(load_native_profile(dir.write("big.json", big), pin_of(big))),
            "profile_size_invalid");
  const std::string limit(kProfileFileLimit, ' ');
  EXPECT_EQ(code(load_native_profile(dir.write("limit.json", limit), pin_of(limit))),
            "json:EOF while parsing a value at line 1 column 16384");
  std::filesystem::create_directory(dir / "folder");
  EXPECT_EQ(code(load_native_profile(dir / "folder", pin_of(kV2))), "profile_size_invalid");
  EXPECT_EQ(code(load_native_profile("/dev/null", pin_of(""))), "profile_size_invalid");
  ASSERT_EQ(::symlink(good.c_str(), (dir / "link.json").c_str()), 0);
  EXPECT_EQ(code(load_native_profile(dir / "link.json", pin_of(kV2))),
            "symlink_refused:" + (dir / "link.json").native());
  EXPECT_EQ(code(load_native_profile(dir / "missing.json", pin_of(kV2))),
            "stat:No such file or directory (os error 2)");
  const std::string empty;
  EXPECT_EQ(code(load_native_profile(dir.write("empty.json", empty), pin_of(empty))),
            "json:EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(code(load_native_profile(dir.write("array.json", "[]"), pin_of("[]"))), "not_object");
  if (::geteuid() != 0) {
    const auto unreadable = dir.write("unreadable.json", kV2);
    ::chmod(unreadable.c_str(), 0);
    EXPECT_EQ(code(load_native_profile(unreadable, pin_of(kV2))),
              "read:Permission denied (os error 13)");
  }
  // A rule failure carries its code in the same record.
  const std::string v1_bad = R"({"schema":"vaxo.native-oidc.v1"})";
  EXPECT_EQ(load_native_profile(dir.write("short.json", v1_bad), pin_of(v1_bad)).error(),
            (FlowError{"profile_schema_invalid", "configuration", FlowError::Kind::failed, false}));
}

TEST(LoadNativeProfile, TheShippedProfileLoadsWithTheBuiltInPin) {
  EXPECT_TRUE(profile_pin_matches(native_profile_pin()));
  auto profile = load_native_profile(::kesu::testing::tree_variable("KESU_LOGIN_PROFILE"));
  ASSERT_TRUE(profile) << profile.error().code;
  EXPECT_EQ(profile->profile_sha256, native_profile_pin());
  EXPECT_EQ(pin_of(testing::read_bytes(::kesu::testing::tree_variable("KESU_LOGIN_PROFILE"))), native_profile_pin());
}

TEST(ProfilePinMatches, IgnoresLetterCaseOnly) {
  std::string pin(native_profile_pin());
  EXPECT_TRUE(profile_pin_matches(pin));
  for (char& c : pin) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(profile_pin_matches(pin));
  EXPECT_FALSE(profile_pin_matches(pin.substr(1)));
  EXPECT_FALSE(profile_pin_matches(std::string(64, '0')));
}

TEST(JsonTextMember, UntrimmedTextOrWhyNot) {
  const Document doc =
      parse_document(R"({"a":" x ","n":1,"e":"","w":" \t\u2003","z":null,"o":{}})").value();
  EXPECT_EQ(json_text_member(doc, "a"), " x ");
  EXPECT_EQ(json_text_member(doc, "n").error(), "missing_field:n");
  EXPECT_EQ(json_text_member(doc, "z").error(), "missing_field:z");
  EXPECT_EQ(json_text_member(doc, "o").error(), "missing_field:o");
  EXPECT_EQ(json_text_member(doc, "absent").error(), "missing_field:absent");
  EXPECT_EQ(json_text_member(doc, "e").error(), "empty_field:e");
  EXPECT_EQ(json_text_member(doc, "w").error(), "empty_field:w");
  EXPECT_EQ(json_text_member(Document::array(), "a").error(), "missing_field:a");
}

TEST(SameOrigin, SchemeHostAndEffectivePort) {
  auto url = [](std::string_view s) { return base::url::Url::parse(s).value(); };
  EXPECT_TRUE(same_origin(url("https://a.example/x"), url("https://a.example:443/y")));
  EXPECT_FALSE(same_origin(url("https://a.example/"), url("http://a.example/")));
  EXPECT_FALSE(same_origin(url("https://a.example/"), url("https://a.example:8443/")));
  EXPECT_FALSE(same_origin(url("https://a.example/"), url("https://b.example/")));
  EXPECT_TRUE(same_origin(url("x-app://h/a"), url("x-app://h/b")));  // no known port on either
  EXPECT_TRUE(is_plain_https_url(url("https://a.example/p")));
  EXPECT_FALSE(is_plain_https_url(url("https://:pw@a.example/")));
}

}  // namespace
}  // namespace kesu::launcher
