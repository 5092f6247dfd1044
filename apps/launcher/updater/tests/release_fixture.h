// Test support for the updater: two RSA release keys of 3,072 bits made by OpenSSL once per
// test program (the test's own, never a shipped key), a policy text naming them, and manifests
// signed with them (RSA PKCS#1 v1.5 with SHA-256), as a release process would make them.
//
//   const auto& keys = testing::release_keys();
//   std::string text = testing::policy_text(testing::base_policy());
//   auto policy = load_update_policy(text, testing::pin_of(text));
//   std::string envelope = testing::envelope(testing::base_manifest().dump(), "primary");
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/sha256.h"

namespace kesu::launcher::testing {

using ordered_json = nlohmann::ordered_json;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline std::string b64(std::span<const std::uint8_t> bytes) {
  return base::base64::encode_standard(bytes);
}
inline std::string b64(std::string_view text) {
  return b64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// An RSA key of `bits` and its public half in the policy's XML form.
struct TestKey {
  Pkey key;
  std::string xml;
};

inline TestKey make_key(unsigned bits) {
  TestKey out{Pkey(EVP_RSA_gen(bits)), {}};
  if (!out.key) {
    ADD_FAILURE() << "EVP_RSA_gen failed";
    return out;
  }
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(out.key.get(), "n", &n);
  EVP_PKEY_get_bn_param(out.key.get(), "e", &e);
  std::vector<std::uint8_t> modulus(static_cast<std::size_t>(BN_num_bytes(n)));
  std::vector<std::uint8_t> exponent(static_cast<std::size_t>(BN_num_bytes(e)));
  BN_bn2bin(n, modulus.data());
  BN_bn2bin(e, exponent.data());
  BN_free(n);
  BN_free(e);
  out.xml = "<RSAKeyValue><Modulus>" + b64(modulus) + "</Modulus><Exponent>" + b64(exponent) +
            "</Exponent></RSAKeyValue>";
  return out;
}

struct ReleaseKeys {
  TestKey primary = make_key(3072);
  TestKey backup = make_key(3072);
};

inline const ReleaseKeys& release_keys() {
  static const ReleaseKeys keys;
  return keys;
}

// The RSA PKCS#1 v1.5 signature with SHA-256 of the bytes.
inline std::vector<std::uint8_t> sign(const TestKey& key, std::string_view bytes) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  std::size_t size = 0;
  std::vector<std::uint8_t> signature;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.key.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &size, data, bytes.size()) != 1) {
    ADD_FAILURE() << "EVP_DigestSign failed";
    return signature;
  }
  signature.resize(size);
  EVP_DigestSign(context.get(), signature.data(), &size, data, bytes.size());
  signature.resize(size);
  return signature;
}

inline std::string hex_of(std::string_view bytes) {
  return base::sha256::hex(bytes).value();
}

// The login profile digest the test policies pin.
inline const std::string kProfileDigest = hex_of("native-login.json of the tests");

// A policy for https://updates.example.com with the two test keys, members in the shipped order.
inline ordered_json base_policy() {
  const auto& keys = release_keys();
  return ordered_json{
      {"schema", "vaxo.client-update-policy.v2"},
      {"enabled", true},
      {"platform", "macos-universal2"},
      {"manifest_url", "https://updates.example.com/downloads/client-update/macos/manifest.json"},
      {"release_origin", "https://updates.example.com"},
      {"release_path_prefix", "/downloads/client-update/macos/"},
      {"release_keys", ordered_json::array({{{"key_id", "primary"},
                                             {"certificate_sha256", hex_of("primary certificate")},
                                             {"public_key_xml", keys.primary.xml}},
                                            {{"key_id", "backup"},
                                             {"certificate_sha256", hex_of("backup certificate")},
                                             {"public_key_xml", keys.backup.xml}}})},
      {"require_codesign", false},
      {"apple_team_id", ""},
      {"product_variant", "ternova_candidate"},
      {"bundle_identifier", "com.vaxo.ternova.candidate"},
      {"enrollment_state_name", "VaxoTernovaClientCandidate"},
      {"native_profile_sha256", kProfileDigest}};
}

// The policy's text as the release process writes it: two-space indentation, a final newline.
inline std::string policy_text(const ordered_json& policy) {
  return policy.dump(2) + "\n";
}
inline std::string pin_of(std::string_view text) {
  return hex_of(text);
}

// A manifest that the base policy accepts, members in the shipped order.
inline ordered_json base_manifest() {
  const std::string digest = hex_of("a file");
  return ordered_json{
      {"schema", "vaxo.client-update.v2"},
      {"product_variant", "ternova_candidate"},
      {"platform", "macos-universal2"},
      {"version", "0.5.0"},
      {"issued_utc", "2024-05-01T08:00:00Z"},
      {"package_url", "https://updates.example.com/downloads/client-update/macos/VAXO-0.5.0.zip"},
      {"package_sha256", hex_of("the package")},
      {"package_bytes", 1048576},
      {"bundle_identifier", "com.vaxo.ternova.candidate"},
      {"files",
       {{"Contents/MacOS/VaxoLauncher", digest},
        {"Contents/MacOS/kesu-desktop-shell", digest},
        {"Contents/MacOS/kesu-device-agent", digest},
        {"Contents/Resources/native-login.json", kProfileDigest},
        {"Contents/Resources/payload-manifest.json", digest}}}};
}

// The envelope of a payload, signed by `signer` (by default the key the envelope names).
inline std::string envelope(std::string_view payload, std::string_view key_id,
                            const TestKey* signer = nullptr) {
  const auto& keys = release_keys();
  if (!signer) signer = key_id == "backup" ? &keys.backup : &keys.primary;
  return ordered_json{{"schema", "vaxo.signed-client-update.v2"},
                      {"key_id", key_id},
                      {"payload_base64", b64(payload)},
                      {"signature_base64", b64(sign(*signer, payload))}}
      .dump();
}

}  // namespace kesu::launcher::testing
