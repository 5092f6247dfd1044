// The signed manifest's checks on envelopes signed with OpenSSL (a table of envelope and
// manifest refusals in the order the checks run), the payload path rule, release versions and
// a bundle's own version.
#include "launcher/updater/update_manifest.h"

#include <gtest/gtest.h>

#include <functional>

#include "launcher/files/tests/scratch_dir.h"
#include "release_fixture.h"

namespace kesu::launcher {
namespace {

using testing::ordered_json;

const UpdatePolicy& test_policy() {
  static const UpdatePolicy policy = [] {
    const std::string text = testing::policy_text(testing::base_policy());
    return load_update_policy(text, testing::pin_of(text)).value();
  }();
  return policy;
}

std::string manifest_outcome(std::string_view envelope) {
  const auto manifest = check_signed_manifest(test_policy(), envelope);
  return manifest ? "ok " + manifest->version : manifest.error();
}

TEST(SignedManifest, KeepsWhatItChecked) {
  const std::string payload = testing::base_manifest().dump();
  const std::string envelope = testing::envelope(payload, "backup");
  const auto manifest = check_signed_manifest(test_policy(), envelope);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->version, "0.5.0");
  EXPECT_EQ(manifest->issued_utc, "2024-05-01T08:00:00Z");
  EXPECT_EQ(manifest->package_url,
            "https://updates.example.com/downloads/client-update/macos/VAXO-0.5.0.zip");
  EXPECT_EQ(manifest->package_sha256, testing::hex_of("the package"));
  EXPECT_EQ(manifest->package_bytes, 1048576u);
  EXPECT_EQ(manifest->key_id, "backup");
  EXPECT_EQ(manifest->envelope_sha256, testing::hex_of(envelope));
  ASSERT_EQ(manifest->files.size(), 5u);
  EXPECT_EQ(manifest->files.begin()->first, "Contents/MacOS/VaxoLauncher");
  EXPECT_EQ(manifest->policy.release_origin, "https://updates.example.com");
}

TEST(SignedManifest, EnvelopeRefusals) {
  const std::string payload = testing::base_manifest().dump();
  const std::string good = testing::envelope(payload, "primary");
  const auto edited = [&](const std::function<void(ordered_json&)>& edit) {
    ordered_json e = ordered_json::parse(good);
    edit(e);
    return e.dump();
  };
  const std::string signature = ordered_json::parse(good)["signature_base64"];
  const auto sized_signature = [](std::size_t n) {
    return [n](ordered_json& e) { e["signature_base64"] = testing::b64(std::string(n, 'x')); };
  };
  std::string padded = payload;
  padded.resize(kPayloadLimit + 1, ' ');
  const struct {
    const char* what;
    std::string envelope;
    std::string outcome;
  } cases[] = {
      {"signed by its key", good, "ok 0.5.0"},
      {"empty", "", "update_envelope_too_large"},
      {"not JSON", "{", "update_envelope_schema_invalid"},
      {"an array", "[]", "update_envelope_schema_invalid"},
      {"a fifth member", edited([](ordered_json& e) { e["note"] = ""; }),
       "update_envelope_schema_invalid"},
      {"a member written twice", std::string(good).insert(1, R"("key_id":"backup",)"),
       "update_envelope_schema_invalid"},
      {"another schema",
       edited([](ordered_json& e) { e["schema"] = "vaxo.signed-client-update.v1"; }),
       "update_envelope_schema_invalid"},
      {"a key id that is a number", edited([](ordered_json& e) { e["key_id"] = 1; }),
       "update_envelope_schema_invalid"},
      {"a key id in capitals", edited([](ordered_json& e) { e["key_id"] = "Primary"; }),
       "update_manifest_wrong_key"},
      {"a payload that is not text", edited([](ordered_json& e) { e["payload_base64"] = 1; }),
       "update_envelope_schema_invalid"},
      {"a payload that is not Base64", edited([](ordered_json& e) { e["payload_base64"] = "e30"; }),
       "update_signature_size_invalid"},
      {"a payload over 131,072 bytes", testing::envelope(padded, "primary"),
       "update_signature_size_invalid"},
      {"a signature of 383 bytes", edited(sized_signature(383)), "update_signature_size_invalid"},
      {"a signature of 385 bytes", edited(sized_signature(385)), "update_signature_size_invalid"},
      {"signed by the backup key, naming the primary",
       testing::envelope(payload, "primary", &testing::release_keys().backup),
       "update_manifest_signature_invalid"},
      {"the payload changed after signing", edited([&](ordered_json& e) {
         e["payload_base64"] =
             testing::b64(std::string(payload).replace(payload.find("0.5.0"), 5, "9.9.9"));
       }),
       "update_manifest_signature_invalid"},
      {"a signature of zeros", edited([](ordered_json& e) {
         e["signature_base64"] = testing::b64(std::string(384, '\0'));
       }),
       "update_manifest_signature_invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(manifest_outcome(c.envelope), c.outcome) << c.what;
  // The size limit: 262,144 bytes are read, one more are not.
  std::string at_limit = good;
  at_limit.resize(kEnvelopeLimit, ' ');
  EXPECT_EQ(manifest_outcome(at_limit), "ok 0.5.0");
  at_limit.push_back(' ');
  EXPECT_EQ(manifest_outcome(at_limit), "update_envelope_too_large");
}

TEST(SignedManifest, ManifestRefusalsInTheirOrder) {
  using Edit = std::function<void(ordered_json&)>;
  const auto set = [](std::string key, ordered_json value) -> Edit {
    return [key, value](ordered_json& m) { m[key] = value; };
  };
  const auto file = [](std::string path, ordered_json digest) -> Edit {
    return [path, digest](ordered_json& m) { m["files"][path] = digest; };
  };
  const auto files_of = [](std::size_t n) -> Edit {
    return [n](ordered_json& m) {
      while (m["files"].size() > n) m["files"].erase(m["files"].begin().key());
      for (std::size_t i = 0; m["files"].size() < n; ++i) {
        m["files"]["Contents/Resources/f" + std::to_string(i)] = testing::hex_of("f");
      }
    };
  };
  const struct {
    const char* what;
    Edit edit;
    std::string outcome;
  } cases[] = {
      {"as built", [](ordered_json&) {}, "ok 0.5.0"},
      {"not an object", [](ordered_json& m) { m = ordered_json::array(); },
       "update_manifest_fields_invalid"},
      {"an eleventh member", set("notes", ""), "update_manifest_fields_invalid"},
      {"a member missing", [](ordered_json& m) { m.erase("issued_utc"); },
       "update_manifest_fields_invalid"},
      {"a schema that is a number", set("schema", 2), "update_manifest_fields_invalid"},
      {"another schema", set("schema", "vaxo.client-update.v1"),
       "update_manifest_release_identity_invalid"},
      {"another product", set("product_variant", "ternova"),
       "update_manifest_release_identity_invalid"},
      {"a product that is not text", set("product_variant", nullptr),
       "update_manifest_fields_invalid"},
      {"another platform", set("platform", "macos-arm64"),
       "update_manifest_release_identity_invalid"},
      {"another bundle", set("bundle_identifier", "com.vaxo.ternova"),
       "update_manifest_release_identity_invalid"},
      {"a version that is a number", set("version", 5), "update_manifest_fields_invalid"},
      {"a version of four parts", set("version", "0.5.0.1"), "update_version_invalid"},
      {"a major part of 256", set("version", "256.0.0"), "update_version_invalid"},
      {"a date that is a number", set("issued_utc", 0), "update_manifest_fields_invalid"},
      {"29 February 2023", set("issued_utc", "2023-02-29T00:00:00Z"),
       "update_manifest_issued_date_invalid"},
      {"a date of 65 characters",
       set("issued_utc", "2024-05-01T08:00:00." + std::string(44, '0') + "Z"),
       "update_manifest_issued_date_invalid"},
      {"a date of 64 characters",
       set("issued_utc", "2024-05-01T08:00:00." + std::string(43, '0') + "Z"), "ok 0.5.0"},
      {"a digest that is a number", set("package_sha256", 1), "update_manifest_fields_invalid"},
      {"a digest in capitals", set("package_sha256", std::string(64, 'A')),
       "update_manifest_package_pin_invalid"},
      {"no bytes", set("package_bytes", 0), "update_manifest_package_pin_invalid"},
      {"536,870,913 bytes", set("package_bytes", 536870913), "update_manifest_package_pin_invalid"},
      {"536,870,912 bytes", set("package_bytes", 536870912), "ok 0.5.0"},
      {"a size with a fraction", set("package_bytes", 1024.0),
       "update_manifest_package_pin_invalid"},
      {"a negative size", set("package_bytes", -1), "update_manifest_package_pin_invalid"},
      {"a size as text", set("package_bytes", "1024"), "update_manifest_package_pin_invalid"},
      {"a package elsewhere",
       set("package_url", "https://cdn.example.com/downloads/client-update/macos/VAXO.zip"),
       "update_origin_or_path_refused"},
      {"a package URL that is a number", set("package_url", 1), "update_manifest_fields_invalid"},
      {"files as an array", set("files", ordered_json::array()),
       "update_payload_allowlist_required"},
      {"3 files", files_of(3), "update_payload_allowlist_required"},
      {"512 files", files_of(512), "ok 0.5.0"},
      {"513 files", files_of(513), "update_payload_allowlist_required"},
      {"Contents/Private/x", file("Contents/Private/x", testing::hex_of("x")),
       "update_payload_name_or_hash_invalid"},
      {"a digest in capitals in files", file("Contents/Resources/x", std::string(64, 'B')),
       "update_payload_name_or_hash_invalid"},
      {"a digest that is a number in files", file("Contents/Resources/x", 1),
       "update_payload_name_or_hash_invalid"},
      {"the agent missing",
       [](ordered_json& m) {
         m["files"].erase("Contents/MacOS/kesu-device-agent");
         m["files"]["Contents/MacOS/other"] = testing::hex_of("o");
       },
       "update_required_payload_missing"},
      {"another login profile",
       file("Contents/Resources/native-login.json", testing::hex_of("another profile")),
       "update_identity_migration_refused"},
  };
  for (const auto& c : cases) {
    ordered_json manifest = testing::base_manifest();
    c.edit(manifest);
    EXPECT_EQ(manifest_outcome(testing::envelope(manifest.dump(), "primary")), c.outcome) << c.what;
  }
  // Signed bytes that are not JSON, or name a member twice.
  EXPECT_EQ(manifest_outcome(testing::envelope("{", "primary")), "update_manifest_fields_invalid");
  std::string twice = testing::base_manifest().dump();
  twice.insert(1, R"("version":"0.0.1",)");
  EXPECT_EQ(manifest_outcome(testing::envelope(twice, "primary")), "update_manifest_fields_invalid");
}

TEST(PayloadPath, PlainPiecesAndNoSecrets) {
  const struct {
    std::string path;
    bool safe;
  } cases[] = {
      {"Contents/MacOS/VaxoLauncher", true},
      {"Contents/Resources/zh_CN.lproj/Main-1.strings", true},
      {"9/a", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"Contents/../x", false},
      {"Contents/..x", false},  // ".." anywhere
      {"Contents/", false},
      {"/Contents", false},
      {"Contents//x", false},
      {"Contents/.hidden", false},
      {"Contents/-x", false},
      {"Contents/_x", false},
      {"Contents/a b", false},
      {"Contents\\x", false},
      {"Contents/Private/x", false},
      {"Contents/SECRETS.txt", false},
      {"Contents/Credentials", false},
      {"Contents/enrollment.json", false},
      {"Contents/key.dpapi", false},
      {"Contents/state.enc", false},
      {"Contents/Encoder", true},  // ".enc" with its dot only
      {"Contents/cache.SQLite", false},
      {"Contents/x.DB", false},
      {"Contents/x.dbx", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_payload_path(c.path), c.safe) << c.path;
}

TEST(ReleaseVersion, TextRuleThenRanges) {
  const struct {
    std::string_view text;
    std::optional<VersionTriple> version;
  } cases[] = {
      {"0.4.32", VersionTriple{0, 4, 32}},
      {"255.255.65535", VersionTriple{255, 255, 65535}},
      {"007.01.00001", VersionTriple{7, 1, 1}},
      {"256.0.0", std::nullopt},
      {"0.256.0", std::nullopt},
      {"0.0.65536", std::nullopt},
      {"1000.0.0", std::nullopt},
      {"0.0.100000", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"+1.2.3", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_release_version(c.text);
    if (c.version) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, *c.version) << c.text;
    } else {
      EXPECT_EQ(parsed.error(), "update_version_invalid") << c.text;
    }
  }
  EXPECT_LT(*parse_release_version("0.4.32"), *parse_release_version("0.5.0"));
}

TEST(PayloadVersion, FromTheBundlesOwnManifestOrNothing) {
  testing::ScratchDir dir;
  const std::string good =
      R"({"product_variant":"ternova_candidate","enrollment_state_name":"VaxoTernovaClientCandidate","version":"0.5.1","extra":1})";
  dir.write("good/Contents/Resources/payload-manifest.json", good);
  EXPECT_EQ(read_payload_version(dir / "good"), "0.5.1");

  const auto version_of = [&](std::string_view name, std::string_view bytes) {
    dir.write(std::string(name) + "/Contents/Resources/payload-manifest.json", bytes);
    return read_payload_version(dir / name);
  };
  EXPECT_EQ(
      version_of(
          "other-variant",
          R"({"product_variant":"ternova","enrollment_state_name":"VaxoTernovaClientCandidate","version":"0.5.1"})"),
      std::nullopt);
  EXPECT_EQ(
      version_of(
          "other-state",
          R"({"product_variant":"ternova_candidate","enrollment_state_name":"Vaxo","version":"0.5.1"})"),
      std::nullopt);
  EXPECT_EQ(
      version_of(
          "bad-version",
          R"({"product_variant":"ternova_candidate","enrollment_state_name":"VaxoTernovaClientCandidate","version":"0.5"})"),
      std::nullopt);
  EXPECT_EQ(version_of("not-json", "{"), std::nullopt);
  std::string large = good;
  large.insert(good.size() - 1, std::string(kPayloadManifestLimit, ' '));
  EXPECT_EQ(version_of("large", large), std::nullopt);
  EXPECT_EQ(read_payload_version(dir / "missing"), std::nullopt);
  std::filesystem::create_directories(dir / "link/Contents/Resources");
  std::filesystem::create_symlink(dir / "good/Contents/Resources/payload-manifest.json",
                                  dir / "link/Contents/Resources/payload-manifest.json");
  EXPECT_EQ(read_payload_version(dir / "link"), std::nullopt);
}

}  // namespace
}  // namespace kesu::launcher
