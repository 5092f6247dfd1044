#include "launcher/updater/update_manifest.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <span>

#include "base/base64.h"
#include "base/private_file.h"
#include "base/rsa_verify.h"
#include "base/sha256.h"
#include "launcher/control/shared_client.h"
#include "launcher/files/document.h"
#include "launcher/files/time_stamp.h"
#include "launcher/updater/update_failure.h"

namespace kesu::launcher {
namespace {

using Failure = std::unexpected<std::string>;

constexpr std::array<std::string_view, 10> kManifestMembers = {
    "schema",      "product_variant", "platform",      "version",           "issued_utc",
    "package_url", "package_sha256",  "package_bytes", "bundle_identifier", "files"};

// A JSON integer from 1 to the package limit (a fraction or an exponent form is a float).
std::optional<std::uint64_t> package_size(const Document* value) {
  if (!value) return std::nullopt;
  std::uint64_t size = 0;
  if (value->is_number_unsigned()) {
    size = value->get<std::uint64_t>();
  } else if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    if (n < 0) return std::nullopt;
    size = static_cast<std::uint64_t>(n);
  } else {
    return std::nullopt;
  }
  if (size < 1 || size > kPackageLimit) return std::nullopt;
  return size;
}

bool is_piece_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

std::expected<UpdateManifest, std::string> fetch_signed_manifest(const UpdatePolicy& policy) {
  // 1.
  auto client = shared_http_client();
  if (!client) return fail("update_network_unavailable");
  // 2. One GET; the body is kept up to the envelope limit and marked too large past it.
  HttpRequest request;
  request.url = policy.manifest_url;
  request.timeout = std::chrono::seconds(30);
  request.max_body_bytes = kEnvelopeLimit;
  auto response = (*client)->send(request);
  if (!response) return fail(update_failure_code(response.error()));
  // 3, 4.
  if (response->status != 200) return fail("update_http_or_length_refused");
  if (response->body_too_large) return fail("update_envelope_too_large");
  if (response->body_error) return fail("update_network_unavailable");
  if (response->body.empty()) return fail("update_envelope_too_large");
  return check_signed_manifest(policy, response->body.view());
}

std::expected<UpdateManifest, std::string> check_signed_manifest(const UpdatePolicy& policy,
                                                                 std::string_view envelope) {
  if (envelope.empty() || envelope.size() > kEnvelopeLimit)
    return fail("update_envelope_too_large");
  // 5. The envelope: four members, its schema and a key id.
  auto parsed_envelope = parse_document(envelope, RepeatedKeys::refuse);
  if (!parsed_envelope || !parsed_envelope->is_object() || parsed_envelope->size() != 4) {
    return fail("update_envelope_schema_invalid");
  }
  const auto envelope_schema = find_text_member(*parsed_envelope, "schema");
  const auto key_id = find_text_member(*parsed_envelope, "key_id");
  if (!envelope_schema || *envelope_schema != kEnvelopeSchema || !key_id) {
    return fail("update_envelope_schema_invalid");
  }
  // 6. The key it names, byte for byte.
  const auto key = std::ranges::find_if(policy.release_keys,
                                        [&](const ReleaseKey& k) { return k.key_id == *key_id; });
  if (key == policy.release_keys.end()) return fail("update_manifest_wrong_key");
  // 7. The payload and a 384-byte signature.
  const auto payload_text = find_text_member(*parsed_envelope, "payload_base64");
  const auto signature_text = find_text_member(*parsed_envelope, "signature_base64");
  if (!payload_text || !signature_text) return fail("update_envelope_schema_invalid");
  const auto payload = base::base64::decode_standard(*payload_text);
  const auto signature = base::base64::decode_standard(*signature_text);
  if (!payload || !signature || payload->size() > kPayloadLimit || signature->size() != 384) {
    return fail("update_signature_size_invalid");
  }
  // 8.
  if (!base::rsa::verify_pkcs1_sha256(key->modulus, key->exponent, *payload, *signature)) {
    return fail("update_manifest_signature_invalid");
  }

  // 9. The manifest: exactly the ten members, a string schema.
  const std::string_view payload_view(reinterpret_cast<const char*>(payload->data()),
                                      payload->size());
  auto parsed = parse_document(payload_view, RepeatedKeys::refuse);
  if (!parsed || !parsed->is_object() || parsed->size() != kManifestMembers.size()) {
    return fail("update_manifest_fields_invalid");
  }
  const Document& manifest = *parsed;
  for (const auto& [name, value] : manifest.get_ref<const DocumentObject&>()) {
    if (std::ranges::find(kManifestMembers, std::string_view(name)) == kManifestMembers.end()) {
      return fail("update_manifest_fields_invalid");
    }
  }
  if (!find_text_member(manifest, "schema")) return fail("update_manifest_fields_invalid");
  // 10. The release identity, in this order.
  const std::pair<std::string_view, std::string_view> identity[] = {
      {"schema", kManifestSchema},
      {"product_variant", policy.product_variant},
      {"platform", kUpdatePlatform},
      {"bundle_identifier", policy.bundle_identifier}};
  for (const auto& [name, wanted] : identity) {
    const auto value = find_text_member(manifest, name);
    if (!value) return fail("update_manifest_fields_invalid");
    if (*value != wanted) return fail("update_manifest_release_identity_invalid");
  }
  // 11. The version.
  const auto version = find_text_member(manifest, "version");
  if (!version) return fail("update_manifest_fields_invalid");
  if (auto v = parse_release_version(*version); !v) return Failure(std::move(v.error()));
  // 12. The issue date: its form only.
  const auto issued = find_text_member(manifest, "issued_utc");
  if (!issued) return fail("update_manifest_fields_invalid");
  if (issued->size() > 64 || !is_rfc3339_date_time(*issued)) {
    return fail("update_manifest_issued_date_invalid");
  }
  // 13. The package's pin.
  const auto package_sha256 = find_text_member(manifest, "package_sha256");
  if (!package_sha256) return fail("update_manifest_fields_invalid");
  const auto package_bytes = package_size(find_member(manifest, "package_bytes"));
  if (!package_bytes || !is_sha256_hex(*package_sha256)) {
    return fail("update_manifest_package_pin_invalid");
  }
  // 14. The package's place.
  const auto package_url = find_text_member(manifest, "package_url");
  if (!package_url) return fail("update_manifest_fields_invalid");
  if (auto url = check_release_url(*package_url, policy.release_origin, policy.release_path_prefix);
      !url) {
    return Failure(std::move(url.error()));
  }
  // 15. The files, in path order.
  const Document* files = find_member(manifest, "files");
  if (!files || !files->is_object() || files->size() < 4 || files->size() > 512) {
    return fail("update_payload_allowlist_required");
  }
  std::map<std::string, std::string> listed;
  for (const auto& [path, digest] : files->get_ref<const DocumentObject&>()) {
    if (!is_safe_payload_path(std::string_view(path)) || !digest.is_string() ||
        !is_sha256_hex(std::string_view(digest.get_ref<const WipedText&>()))) {
      return fail("update_payload_name_or_hash_invalid");
    }
    listed.emplace(std::string(std::string_view(path)),
                   std::string(std::string_view(digest.get_ref<const WipedText&>())));
  }
  // 16, 17. The required payload, and the login profile the installed client trusts.
  for (std::string_view required : kRequiredPayload) {
    if (!listed.contains(std::string(required))) return fail("update_required_payload_missing");
  }
  if (listed.at("Contents/Resources/native-login.json") != policy.native_profile_sha256) {
    return fail("update_identity_migration_refused");
  }
  // 18.
  auto envelope_sha256 = base::sha256::hex(envelope);
  if (!envelope_sha256) return fail("update_local_validation_failed");

  UpdateManifest out;
  out.version = std::string(*version);
  out.issued_utc = std::string(*issued);
  out.package_url = std::string(*package_url);
  out.package_sha256 = std::string(*package_sha256);
  out.package_bytes = *package_bytes;
  out.files = std::move(listed);
  out.envelope_sha256 = std::move(*envelope_sha256);
  out.key_id = key->key_id;
  out.policy = policy;
  return out;
}

bool is_safe_payload_path(std::string_view path) {
  // 1.
  if (path.empty() || path.find("..") != std::string_view::npos) return false;
  // 2. Words that name secrets or state, in any letter case.
  std::string lower(path);
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  for (std::string_view word :
       {"private", "secret", "credential", "enrollment", ".dpapi", ".enc", ".sqlite"}) {
    if (lower.find(word) != std::string::npos) return false;
  }
  if (lower.ends_with(".db")) return false;
  // 3. Plain pieces between single slashes.
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    if (piece.empty() || piece.size() > 128 || piece.front() == '-' || piece.front() == '.' ||
        piece.front() == '_' || !std::ranges::all_of(piece, is_piece_char)) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

std::expected<VersionTriple, std::string> parse_release_version(std::string_view text) {
  const auto triple = is_version_text(text) ? parse_version_triple(text) : std::nullopt;
  if (!triple || triple->major > 255 || triple->minor > 255 || triple->patch > 65535) {
    return fail("update_version_invalid");
  }
  return *triple;
}

std::optional<std::string> read_payload_version(const std::filesystem::path& bundle) {
  // An installed bundle may belong to another user (an administrator's install): its files are
  // read whoever owns them, never through a link.
  auto bytes = base::private_file::read_bounded(
      bundle / kPayloadManifestPath, kPayloadManifestLimit, base::private_file::Owner::any,
      base::private_file::Links::refuse);
  if (!bytes) return std::nullopt;
  auto manifest = parse_document(*bytes);
  if (!manifest || !manifest->is_object()) return std::nullopt;
  const auto variant = find_text_member(*manifest, "product_variant");
  const auto state_name = find_text_member(*manifest, "enrollment_state_name");
  const auto version = find_text_member(*manifest, "version");
  if (!variant || *variant != kProductVariant || !state_name ||
      *state_name != kEnrollmentStateName || !version || !is_version_text(*version)) {
    return std::nullopt;
  }
  return std::string(*version);
}

}  // namespace kesu::launcher
