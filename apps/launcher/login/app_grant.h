// The application grant: a browser sign-in ends by exchanging the identity provider's access
// token (and, for a Logto profile, the ID token) for the control plane's application session,
// whose answer must name the user role, the profile's region and the app context. Before any
// later use of a stored login record, check_saved_authority decides whether it still belongs to
// the login profile in use.
//
//   auto grant = exchange_app_grant(profile, record);   // POST /v1/control/auth/exchange
//   if (!grant) return std::unexpected(grant.error());   // stage "regional"
//   (*grant)["token"];                                   // the application token
//
//   if (auto ok = check_saved_authority(profile, state["email_auth"]); !ok) ...   // sign in again
//
// Codes: "missing_field:" / "empty_field:" + "access_token" or "id_token" (stage "regional"),
// the control-plane client's own, "app_grant_invalid" (stage "regional"); for a stored record
// the first missing member's name or "saved_authority_mismatch" (stage "session", unauthorized).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "launcher/files/document.h"
#include "launcher/login/id_token.h"
#include "launcher/login/profile.h"
#include "launcher/session/flow_error.h"

namespace kesu::launcher {

// The control plane's answer, checked: role "user", the profile's region, context "app"; its
// other members untouched.
[[nodiscard]] std::expected<Document, FlowError> exchange_app_grant(
    const NativeOidcProfile& profile, const NativeAuthRecord& record);

// Adds the record's id_token to the request body when the provider is "logto"; any other
// provider leaves the body as it is. The error is json_text_member's.
[[nodiscard]] std::expected<void, std::string> add_login_id_token(std::string_view provider,
                                                                  const NativeAuthRecord& record,
                                                                  Document& body);

// role exactly "user", region exactly the given one, context exactly "app"; else
// "app_grant_invalid".
[[nodiscard]] std::expected<void, std::string> check_app_grant(std::string_view region,
                                                               const Document& answer);

// Whether a stored login record belongs to this profile and is usable.
[[nodiscard]] std::expected<void, FlowError> check_saved_authority(const NativeOidcProfile& profile,
                                                                   const Document& record);

}  // namespace kesu::launcher
