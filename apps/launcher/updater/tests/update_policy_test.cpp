// The update policy: the pin over every byte, the member rules in their order, the origin and
// URL checks and the release key text, on policies naming two RSA keys made by OpenSSL.
#include "launcher/updater/update_policy.h"

#include <gtest/gtest.h>

#include <functional>

#include "launcher/anchors.h"
#include "release_fixture.h"

namespace kesu::launcher {
namespace {

using testing::ordered_json;

std::expected<UpdatePolicy, std::string> load(const ordered_json& policy) {
  const std::string text = testing::policy_text(policy);
  return load_update_policy(text, testing::pin_of(text));
}

std::string outcome(const std::expected<UpdatePolicy, std::string>& policy) {
  if (!policy) return policy.error();
  return policy->enabled ? "enabled " + policy->release_origin : "disabled";
}

TEST(UpdatePolicy, TheBuiltInPolicyLoadsAndItsPinCoversEveryByte) {
  ASSERT_TRUE(load_update_policy()) << load_update_policy().error();
  const std::string text(anchors::update_policy_text());
  const std::string pin(anchors::update_policy_sha256());
  for (const std::string& changed : {text.substr(0, text.size() - 1), text + " ", " " + text}) {
    EXPECT_EQ(load_update_policy(changed, pin).error(), "update_embedded_policy_changed");
  }
  std::string upper = pin;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper != pin) {
    EXPECT_EQ(load_update_policy(text, upper).error(), "update_embedded_policy_changed");
  }
  // The pin is checked before anything is parsed.
  EXPECT_EQ(load_update_policy("not json", pin).error(), "update_embedded_policy_changed");
}

TEST(UpdatePolicy, KeepsWhatItChecked) {
  const auto policy = load(testing::base_policy());
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_EQ(policy->manifest_url,
            "https://updates.example.com/downloads/client-update/macos/manifest.json");
  EXPECT_EQ(policy->release_path_prefix, "/downloads/client-update/macos/");
  ASSERT_EQ(policy->release_keys.size(), 2u);
  EXPECT_EQ(policy->release_keys[0].key_id, "primary");
  EXPECT_EQ(policy->release_keys[1].key_id, "backup");
  EXPECT_EQ(policy->release_keys[0].modulus.size(), 384u);
  EXPECT_EQ(policy->release_keys[0].exponent, (std::vector<std::uint8_t>{1, 0, 1}));
  EXPECT_EQ(policy->native_profile_sha256, testing::kProfileDigest);
  EXPECT_FALSE(policy->require_codesign);
}

TEST(UpdatePolicy, MemberRulesInTheirOrder) {
  using Edit = std::function<void(ordered_json&)>;
  const auto set = [](std::string key, ordered_json value) -> Edit {
    return [key, value](ordered_json& p) { p[key] = value; };
  };
  const auto key_member = [](std::size_t index, std::string key, ordered_json value) -> Edit {
    return [=](ordered_json& p) { p["release_keys"][index][key] = value; };
  };
  const struct {
    const char* what;
    Edit edit;
    std::string outcome;
  } cases[] = {
      {"as built", [](ordered_json&) {}, "enabled https://updates.example.com"},
      {"not an object", [](ordered_json& p) { p = ordered_json::array({p}); },
       "update_policy_invalid"},
      {"no enabled", [](ordered_json& p) { p.erase("enabled"); }, "update_policy_invalid"},
      {"enabled as text", set("enabled", "true"), "update_policy_invalid"},
      {"disabled with empty addresses and a wrong schema",
       [](ordered_json& p) {
         p = {{"enabled", false}, {"schema", "x"}, {"manifest_url", ""}, {"release_origin", 7}};
       },
       "disabled"},
      {"disabled naming a manifest", [](ordered_json& p) { p["enabled"] = false; },
       "update_disabled_policy_must_be_empty"},
      {"wrong schema", set("schema", "vaxo.client-update-policy.v1"), "update_policy_invalid"},
      {"a fourteenth member", set("comment", nullptr), "update_policy_invalid"},
      {"a member missing", [](ordered_json& p) { p.erase("apple_team_id"); },
       "update_policy_invalid"},
      {"platform not text", set("platform", 1), "update_policy_invalid"},
      {"another platform", set("platform", "windows-x64"),
       "update_original_product_policy_required"},
      {"another product", set("bundle_identifier", "com.vaxo.other"),
       "update_original_product_policy_required"},
      {"a profile digest in capitals", set("native_profile_sha256", std::string(64, 'A')),
       "update_original_product_policy_required"},
      {"codesign as text", set("require_codesign", "no"), "update_policy_invalid"},
      {"codesign without a team", set("require_codesign", true),
       "update_codesign_team_id_required"},
      {"codesign with a lower-case team",
       [](ordered_json& p) {
         p["require_codesign"] = true;
         p["apple_team_id"] = "abcde12345";
       },
       "update_codesign_team_id_required"},
      {"codesign with a team",
       [](ordered_json& p) {
         p["require_codesign"] = true;
         p["apple_team_id"] = "ABCDE12345";
       },
       "enabled https://updates.example.com"},
      {"a team without codesign", set("apple_team_id", "ABCDE12345"),
       "update_unexpected_codesign_team_id"},
      {"origin on another port", set("release_origin", "https://updates.example.com:8443"),
       "update_public_release_origin_required"},
      {"origin with a path", set("release_origin", "https://updates.example.com/x"),
       "update_public_release_origin_required"},
      {"origin over http", set("release_origin", "http://updates.example.com"),
       "update_public_release_origin_required"},
      {"origin with a user", set("release_origin", "https://u@updates.example.com"),
       "update_public_release_origin_required"},
      {"origin with a query", set("release_origin", "https://updates.example.com/?a"),
       "update_public_release_origin_required"},
      {"an IPv4 origin", set("release_origin", "https://192.0.2.7"),
       "update_public_release_origin_required"},
      {"an IPv6 origin", set("release_origin", "https://[2001:db8::7]"),
       "update_public_release_origin_required"},
      {"a .localhost origin", set("release_origin", "https://a.localhost"),
       "update_public_release_origin_required"},
      {"localhost", set("release_origin", "https://localhost"),
       "update_public_release_origin_required"},
      {"an origin in capitals, port 443 written, a final slash",
       [](ordered_json& p) { p["release_origin"] = "HTTPS://UPDATES.Example.COM:443/"; },
       "enabled https://updates.example.com"},
      {"a prefix with a dot", set("release_path_prefix", "/downloads/v1.0/"),
       "update_origin_or_path_refused"},
      {"the prefix //", set("release_path_prefix", "//"), "update_origin_or_path_refused"},
      {"a prefix without its final slash", set("release_path_prefix", "/downloads"),
       "update_origin_or_path_refused"},
      {"a manifest URL with a query",
       set("manifest_url",
           "https://updates.example.com/downloads/client-update/macos/manifest.json?v=2"),
       "update_origin_or_path_refused"},
      {"a manifest URL with a user",
       set("manifest_url",
           "https://me@updates.example.com/downloads/client-update/macos/manifest.json"),
       "update_origin_or_path_refused"},
      {"a manifest URL on another host",
       set("manifest_url", "https://cdn.example.com/downloads/client-update/macos/manifest.json"),
       "update_origin_or_path_refused"},
      {"a manifest URL outside the prefix",
       set("manifest_url", "https://updates.example.com/downloads/manifest.json"),
       "update_origin_or_path_refused"},
      {"a manifest URL with a space",
       set("manifest_url",
           "https://updates.example.com/downloads/client-update/macos/mani fest.json"),
       "update_origin_or_path_refused"},
      {"a manifest URL with a non-ASCII letter",
       set("manifest_url",
           "https://updates.example.com/downloads/client-update/macos/manifést.json"),
       "update_origin_or_path_refused"},
      {"one key", [](ordered_json& p) { p["release_keys"].erase(1); },
       "update_two_release_keys_required"},
      {"keys as an object", set("release_keys", ordered_json::object()),
       "update_two_release_keys_required"},
      {"a key with a fourth member", key_member(0, "comment", ""), "update_release_key_invalid"},
      {"another key id", key_member(1, "key_id", "spare"), "update_release_key_invalid"},
      {"a certificate digest in capitals",
       key_member(0, "certificate_sha256", std::string(64, 'F')), "update_release_key_invalid"},
      {"two primary keys", key_member(1, "key_id", "primary"), "update_release_key_ids_invalid"},
      {"a private key part",
       [](ordered_json& p) {
         std::string xml = p["release_keys"][0]["public_key_xml"];
         p["release_keys"][0]["public_key_xml"] =
             xml.insert(xml.size() - 14, "<InverseQ>AQAB</InverseQ>");
       },
       "update_private_key_in_policy_refused"},
      {"a 2,048-bit key",
       [](ordered_json& p) {
         static const testing::TestKey small = testing::make_key(2048);
         p["release_keys"][1]["public_key_xml"] = small.xml;
       },
       "update_rsa_key_size_invalid"},
  };
  for (const auto& c : cases) {
    ordered_json policy = testing::base_policy();
    c.edit(policy);
    EXPECT_EQ(outcome(load(policy)), c.outcome) << c.what;
  }
}

TEST(UpdatePolicy, RepeatedMembersAreRefused) {
  std::string text = testing::policy_text(testing::base_policy());
  text.insert(text.find("\"enabled\""), "\"enabled\": false,\n  ");
  EXPECT_EQ(load_update_policy(text, testing::pin_of(text)).error(), "update_policy_invalid");
}

TEST(PublicKeyXml, ElementsInEitherOrderAndNothingElse) {
  const std::string m384 = testing::b64(std::string(384, '\xc5'));
  const auto key = [&](std::string_view inner) {
    return "<RSAKeyValue>" + std::string(inner) + "</RSAKeyValue>";
  };
  const std::string modulus = "<Modulus>" + m384 + "</Modulus>";
  const struct {
    const char* what;
    std::string text;
    std::string outcome;  // "ok" or the code
  } cases[] = {
      {"modulus first", key(modulus + "<Exponent>AQAB</Exponent>"), "ok"},
      {"exponent first, white space around",
       " \n" + key(" <Exponent> AQAB </Exponent>\n\t" + modulus + " ") + "\n", "ok"},
      {"text after the second element", key(modulus + "<Exponent>AQAB</Exponent>x"),
       "update_private_key_in_policy_refused"},
      {"the modulus twice", key(modulus + modulus), "update_private_key_in_policy_refused"},
      {"a third element", key(modulus + "<Exponent>AQAB</Exponent><Exponent>AQAB</Exponent>"),
       "update_private_key_in_policy_refused"},
      {"no key value element", modulus + "<Exponent>AQAB</Exponent>",
       "update_private_key_in_policy_refused"},
      {"a document type", "<!DOCTYPE x>" + key(modulus + "<Exponent>AQAB</Exponent>"),
       "update_private_key_in_policy_refused"},
      {"a private exponent", key(modulus + "<Exponent>AQAB</Exponent><D>AQAB</D>"),
       "update_private_key_in_policy_refused"},
      {"empty", "  ", "update_public_key_required"},
      {"over 8,192 bytes", key(modulus + "<Exponent>AQAB</Exponent>" + std::string(8192, ' ')),
       "update_public_key_required"},
      {"Base64 with bits left over", key(modulus + "<Exponent>AQB=</Exponent>"),
       "update_public_key_required"},
      {"an exponent of 9 bytes",
       key(modulus + "<Exponent>" + testing::b64(std::string(9, '\x01')) + "</Exponent>"),
       "update_public_key_required"},
      {"a 256-byte modulus",
       key("<Modulus>" + testing::b64(std::string(256, '\xc5')) +
           "</Modulus><Exponent>AQAB</Exponent>"),
       "update_rsa_key_size_invalid"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_public_key_xml(c.text);
    EXPECT_EQ(parsed ? "ok" : parsed.error(), c.outcome) << c.what;
  }
}

TEST(ReleaseUrl, OnTheOriginUnderThePrefix) {
  constexpr std::string_view kOrigin = "https://updates.example.com", kPrefix = "/d/m/";
  const struct {
    std::string_view url;
    bool accepted;
  } cases[] = {
      {"https://updates.example.com/d/m/VAXO-0.5.0.zip", true},
      {"https://UPDATES.example.com:443/d/m/a_b-c.zip", true},
      {"https://updates.example.com/d/x/../m/a.zip", true},  // the parser resolves ".."
      {"https://updates.example.com/d/m/a.zip#f", false},
      {"https://updates.example.com:444/d/m/a.zip", false},
      {"http://updates.example.com/d/m/a.zip", false},
      {"https://updates.example.com/d/a.zip", false},
      {"https://updates.example.com/d/m/a%20b.zip", false},
      {"https://updates.example.com.evil/d/m/a.zip", false},
      {"https://u:p@updates.example.com/d/m/a.zip", false},
      {"/d/m/a.zip", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_release_url(c.url, kOrigin, kPrefix).has_value(), c.accepted) << c.url;
  }
  EXPECT_EQ(check_release_url("https://updates.example.com/d/m/a.zip", kOrigin, kPrefix)->href(),
            "https://updates.example.com/d/m/a.zip");
}

}  // namespace
}  // namespace kesu::launcher
