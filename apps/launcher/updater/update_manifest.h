// The signed update manifest and the updater's version rules. The update origin serves, at the
// policy's manifest URL, an envelope {schema, key_id, payload_base64, signature_base64} whose
// payload (the manifest) is signed with one of the policy's release keys (RSA PKCS#1 v1.5,
// SHA-256). fetch_signed_manifest downloads the envelope, verifies the signature and checks
// every member of the manifest against the policy: product identity, version, issue date,
// package URL, size and digest, and the files of the new bundle with their digests. Only a
// manifest that passes reaches the download and the install.
//
//   auto manifest = fetch_signed_manifest(*policy);
//   if (!manifest) return notice("failed", manifest.error());   // "update_manifest_wrong_key", ...
//   auto offered = parse_release_version(manifest->version);
//   auto installed = read_payload_version(target);              // none: unknown
//
// Every failure is an update reason code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/updater/update_policy.h"
#include "launcher/updater/update_text.h"

namespace kesu::launcher {

inline constexpr std::string_view kEnvelopeSchema = "vaxo.signed-client-update.v2";
inline constexpr std::string_view kManifestSchema = "vaxo.client-update.v2";
inline constexpr std::size_t kEnvelopeLimit = 262144;
inline constexpr std::size_t kPayloadLimit = 131072;
inline constexpr std::uint64_t kPackageLimit = 536870912;  // 512 MiB
// The bundle's own manifest, and the largest one read.
inline constexpr std::string_view kPayloadManifestPath = "Contents/Resources/payload-manifest.json";
inline constexpr std::size_t kPayloadManifestLimit = 262144;

// The five files every update must list.
inline constexpr std::string_view kRequiredPayload[] = {
    "Contents/MacOS/VaxoLauncher", "Contents/MacOS/kesu-desktop-shell",
    "Contents/MacOS/kesu-device-agent", "Contents/Resources/native-login.json",
    kPayloadManifestPath};

// A manifest that passed every check, with what it was checked against.
struct UpdateManifest {
  std::string version;
  std::string issued_utc;
  std::string package_url;
  std::string package_sha256;
  std::uint64_t package_bytes = 0;
  std::map<std::string, std::string> files;  // relative path -> SHA-256, in byte order of path
  std::string envelope_sha256;  // of the envelope's bytes as they came from the network
  std::string key_id;           // the release key that signed it
  UpdatePolicy policy;
};

// One GET of the policy's manifest URL (30 s), then check_signed_manifest. Codes of the fetch:
// "update_network_unavailable" (no client, nothing received, the body's read failed),
// "update_http_status_failure" (a proxy refused the tunnel with a status),
// "update_http_or_length_refused" (a status other than 200: a redirect is not followed),
// "update_envelope_too_large" (an empty body or one over 262,144 bytes).
[[nodiscard]] std::expected<UpdateManifest, std::string> fetch_signed_manifest(
    const UpdatePolicy& policy);

// The checks of an envelope's bytes, in order: "update_envelope_schema_invalid",
// "update_manifest_wrong_key", "update_signature_size_invalid",
// "update_manifest_signature_invalid", "update_manifest_fields_invalid",
// "update_manifest_release_identity_invalid", "update_version_invalid",
// "update_manifest_issued_date_invalid", "update_manifest_package_pin_invalid",
// "update_origin_or_path_refused", "update_payload_allowlist_required",
// "update_payload_name_or_hash_invalid", "update_required_payload_missing",
// "update_identity_migration_refused".
[[nodiscard]] std::expected<UpdateManifest, std::string> check_signed_manifest(
    const UpdatePolicy& policy, std::string_view envelope);

// Whether a path may name a file of the bundle: pieces of 1 to 128 bytes of ASCII letters,
// digits, "-", "." and "_" that start with a letter or digit, separated by single "/", no "..",
// and none of the words "private", "secret", "credential", "enrollment", ".dpapi", ".enc",
// ".sqlite" (in any letter case) nor an ending ".db".
[[nodiscard]] bool is_safe_payload_path(std::string_view path);

// A release version text ("0.4.32") as numbers: major and minor at most 255, patch at most
// 65535; else "update_version_invalid".
[[nodiscard]] std::expected<VersionTriple, std::string> parse_release_version(
    std::string_view text);

// The version of the bundle at the path, from its "Contents/Resources/payload-manifest.json":
// a regular file (not a link) of at most 262,144 bytes holding an object of this product
// (`product_variant`, `enrollment_state_name`) with a release version text. Nothing on any
// failure: the version is then unknown.
[[nodiscard]] std::optional<std::string> read_payload_version(const std::filesystem::path& bundle);

}  // namespace kesu::launcher
