// Keeping the identity provider's session without the browser: the refresh of the stored login
// record with its refresh token, which must come back as the very same login (subject, provider
// session and authentication time), the revocation of the refresh token at logout, and the probe
// that tells whether the provider can be reached at all. The session backend calls them.
//
//   auto fresh = refresh_identity_session(profile, state);     // the new login record
//   if (!fresh) return std::unexpected(fresh.error());         // the stored record stays
//   state["email_auth"] = std::move(*fresh);                    // the caller persists it
//
//   const bool revocation_failed = revoke_refresh_token(state, profile);
//
// A refresh posts grant_type, client_id, refresh_token and, for a profile with an API resource,
// resource (in this order) to the discovered token endpoint, and checks the new ID token as at
// sign-in with the stored nonce and subject. A revocation posts client_id, token_type_hint and
// token to the discovered revocation endpoint; any status-200 answer is success. Both forms live
// in wiped buffers.
//
// Refresh failures besides those of discovery (network flag set), the token request, the key
// set and the ID-token check: "missing_email_auth", "missing_field:" / "empty_field:" +
// "refresh_token" and the saved-authority check's codes (stage "session", unauthorized); "json:"
// + message, "not_object" (stage "token", failed); "missing_field:" / "empty_field:" + "nonce"
// or "subject", "refresh_identity_changed" (stage "identity", unauthorized).
#pragma once

#include <expected>
#include <string_view>

#include "base/secret.h"
#include "launcher/files/document.h"
#include "launcher/login/id_token.h"
#include "launcher/login/profile.h"
#include "launcher/session/flow_error.h"

namespace kesu::launcher {

// Success when the provider's discovery document can be had (its endpoints are dropped).
[[nodiscard]] std::expected<void, FlowError> probe_identity_discovery(
    const NativeOidcProfile& profile);

// The new login record of a refresh of the state's email_auth.
[[nodiscard]] std::expected<NativeAuthRecord, FlowError> refresh_identity_session(
    const NativeOidcProfile& profile, const Document& state);

// Success when both records name the same subject and sid (texts) and the same auth_time (an
// integer); else "refresh_identity_changed".
[[nodiscard]] std::expected<void, FlowError> check_refreshed_identity(
    const NativeAuthRecord& stored, const NativeAuthRecord& fresh);

// Revokes the refresh token of the state's email_auth; true when the revocation failed (nothing
// to revoke, the provider unreachable or refusing). Details are not reported.
[[nodiscard]] bool revoke_refresh_token(const Document& state, const NativeOidcProfile& profile);

// The two forms.
[[nodiscard]] base::SecretString refresh_request_form(const NativeOidcProfile& profile,
                                                      std::string_view refresh_token);
[[nodiscard]] base::SecretString revocation_request_form(const NativeOidcProfile& profile,
                                                         std::string_view refresh_token);

}  // namespace kesu::launcher
