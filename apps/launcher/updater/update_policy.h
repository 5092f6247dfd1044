// The update policy: where updates come from and who may sign them. Its JSON text and the
// SHA-256 of that text (the pin) are built into the launcher; load_update_policy checks the pin,
// parses the text and validates every member each time a caller needs the policy, and nothing
// is cached. The policy names the manifest URL, the update origin and the path prefix every
// update file must lie under, the two RSA release keys ("primary" and "backup", 3,072 bits) that
// may sign a manifest, the code-signature requirement and the product identity an update must
// keep.
//
//   auto policy = load_update_policy();            // the built-in text and pin
//   if (!policy) return notice("failed", policy.error());   // "update_policy_invalid", ...
//   if (!policy->enabled) return notice("disabled", "update_channel_disabled");
//   auto url = check_release_url(text, policy->release_origin, policy->release_path_prefix);
//
// Every failure is an update reason code (see each function).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "base/url/url.h"

namespace kesu::launcher {

inline constexpr std::string_view kUpdatePolicySchema = "vaxo.client-update-policy.v2";
inline constexpr std::string_view kUpdatePlatform = "macos-universal2";
inline constexpr std::string_view kProductVariant = "ternova_candidate";
inline constexpr std::string_view kBundleIdentifier = "com.vaxo.ternova.candidate";
inline constexpr std::string_view kEnrollmentStateName = "VaxoTernovaClientCandidate";

struct ReleaseKey {
  std::string key_id;                  // "primary" or "backup"
  std::string certificate_sha256;      // 64 lower-case hexadecimal digits, kept with the key
  std::vector<std::uint8_t> modulus;   // 384 bytes, big-endian
  std::vector<std::uint8_t> exponent;  // 1 to 8 bytes, big-endian
};

struct UpdatePolicy {
  std::string manifest_url;              // as written in the policy
  std::string release_origin;            // "https://" + the lower-case host, no port, no slash
  std::string release_path_prefix;       // every manifest and package path starts with it
  std::vector<ReleaseKey> release_keys;  // two, in policy order
  std::string apple_team_id;             // empty unless code signing is required
  std::string product_variant = std::string(kProductVariant);
  std::string bundle_identifier = std::string(kBundleIdentifier);
  std::string enrollment_state_name = std::string(kEnrollmentStateName);
  std::string native_profile_sha256;  // the login profile an update must ship
  bool enabled = false;
  bool require_codesign = false;
};

// The built-in policy. Codes: "update_embedded_policy_changed", "update_policy_invalid",
// "update_disabled_policy_must_be_empty", "update_original_product_policy_required",
// "update_codesign_team_id_required", "update_unexpected_codesign_team_id",
// "update_public_release_origin_required", "update_origin_or_path_refused",
// "update_two_release_keys_required", "update_release_key_invalid",
// "update_release_key_ids_invalid" and those of parse_public_key_xml. A policy with `enabled`
// false yields a disabled policy (all texts empty, no keys).
[[nodiscard]] std::expected<UpdatePolicy, std::string> load_update_policy();
// The same rules on another text and pin (tests, devlink).
[[nodiscard]] std::expected<UpdatePolicy, std::string> load_update_policy(std::string_view text,
                                                                          std::string_view pin);

// The URL when it is https on port 443 without user, password, query or fragment, with a path of
// ASCII letters, digits, "-", ".", "_" and "/" (no "..") that starts with the prefix, on the
// origin's host exactly; else "update_origin_or_path_refused".
[[nodiscard]] std::expected<base::url::Url, std::string> check_release_url(std::string_view url,
                                                                           std::string_view origin,
                                                                           std::string_view prefix);

// (modulus, exponent) of an RSA public key written as
// "<RSAKeyValue><Modulus>B64</Modulus><Exponent>B64</Exponent></RSAKeyValue>" (the two elements
// in either order, white space around them allowed). Codes: "update_public_key_required" (empty
// or over 8,192 bytes, Base64 that is not canonical standard Base64, an exponent of 0 or over 8
// bytes), "update_private_key_in_policy_refused" (a private-key part, a document type or entity
// declaration, or any other shape), "update_rsa_key_size_invalid" (a modulus not of 384 bytes).
[[nodiscard]] std::expected<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>,
                            std::string>
parse_public_key_xml(std::string_view text);

// Exactly 64 characters of 0-9 and a-f (capitals refused): a digest as the updater writes it.
[[nodiscard]] inline bool is_sha256_hex(std::string_view text) noexcept {
  return base::hex::is_sha256_digest(text);
}

// Exactly 10 characters of 0-9 and A-Z.
[[nodiscard]] bool is_apple_team_id(std::string_view text) noexcept;

}  // namespace kesu::launcher
