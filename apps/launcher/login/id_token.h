// The identity provider's answers are trusted only through the ID token: its RS256 signature
// under a key of the provider's key set, its issuer, audience, nonce, lifetime and
// authentication time are checked against the login profile, and only then is the login record
// built from the token answer.
//
//   auto tokens = parse_document(body.view());                  // the token endpoint's answer
//   auto jwks = fetch_jwks(endpoints.jwks_uri, *tokens);        // cached for an hour per URL
//   if (!jwks) return std::unexpected(jwks.error());
//   auto record = verify_id_token(*tokens, profile, *jwks, nonce, std::nullopt, unix_now_secs());
//   // the login record: a Document object of 12 members (NativeAuthRecord)
//
// Every failure is a FlowError with stage "identity" and kind failed ("sub_changed":
// unauthorized), with one of the codes "jwt_parts_invalid", "jwt_header_json",
// "jwt_header_object", "jwt_header_forbidden", "jwks_json", "jwks_keys_missing",
// "jwk_not_object", "jwk_duplicate_kid", "jwk_kid_not_found", "jwk_type_invalid",
// "jwk_modulus_size_invalid", "jwt_signature_invalid", "jwt_claims_json", "jwt_claims_object",
// "jwt_iss_mismatch", "jwt_nonce_mismatch", "jwt_exp", "jwt_expired", "jwt_email_not_verified",
// "jwt_aud_missing", "jwt_aud_invalid", "jwt_claims_invalid", "token_type_not_bearer",
// "at_hash_not_string", "at_hash_mismatch", "sub_changed", "missing_auth_time", "missing_iat",
// "auth_time_invalid", "missing_expires_in", "base64url_too_large", "base64url_invalid",
// "missing_field:" / "empty_field:" + key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/files/document.h"
#include "launcher/login/profile.h"
#include "launcher/session/flow_error.h"

namespace kesu::launcher {

// The login record: an object whose members, in ascending order, are access_expires_at,
// access_token, auth_time, client_id, id_token, issuer, nonce, profile_sha256, refresh_token,
// schema ("vaxo.native-auth.v2"), sid and subject.
using NativeAuthRecord = Document;

// The largest Base64url text decoded.
inline constexpr std::size_t kBase64urlLimit = 262144;

// Trailing "=" removed, then the URL-safe alphabet without padding, strictly: the bytes, or
// "base64url_too_large" (a text over kBase64urlLimit bytes) or "base64url_invalid".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> decode_base64url(
    std::string_view text);

// The key set at jwks_uri: from the process's cache while its copy is younger than an hour and
// holds the key id that the answer's ID token names (when it names one), otherwise fetched
// anew. The cache keeps at most 8 URLs and is never locked during a request. A failed request
// keeps its code, with stage "identity" and kind failed.
[[nodiscard]] std::expected<std::string, FlowError> fetch_jwks(std::string_view jwks_uri,
                                                               const Document& token_response);

// Checks the answer's ID token against the key set and the profile at the time `now` (Unix
// seconds) and builds the login record. The sign-in gives no expected subject (the nonce claim
// is then required); a refresh gives the stored subject (the nonce is compared only when the
// token carries one).
[[nodiscard]] std::expected<NativeAuthRecord, FlowError> verify_id_token(
    const Document& token_response, const NativeOidcProfile& profile, std::string_view jwks_text,
    std::string_view expected_nonce, std::optional<std::string_view> expected_subject,
    std::int64_t now);

}  // namespace kesu::launcher
