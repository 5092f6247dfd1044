// The launcher's interactive sign-in: OpenID Connect's authorization-code flow with PKCE in the
// user's default browser, finished on the loopback redirect, then the token request, the ID-token
// check and the exchange for the application grant. It runs to its end on the calling thread.
//
//   auto result = run_native_login(profile, /*registration=*/false);
//   if (!result) return error_reply(result.error());
//   (*result)["email_auth"];   // the new login record; the rest is the control plane's answer
//
//   cancel_native_login();     // any thread: the run in progress ends with "cancelled"
//
// state, nonce and the PKCE verifier are 32 random bytes each (URL-safe Base64, 43 characters);
// they, the code and the token request's form live in wiped buffers and go when the run ends.
// One run at a time is registered: a second run cancels the first. Cancellation is seen before
// each bind attempt and while the redirect is awaited; what follows the redirect runs to its
// end. The provider's endpoints are discovered once an hour for an unchanged discovery URL.
//
// Codes of the run: "entropy_unavailable" (discovery), "cancelled" (callback, cancelled), "bind:"
// + the system's text (callback, refused; the port is tried 20 times 50 ms apart while another
// program holds it), "nsworkspace_open_url_failed" (browser), "json:" + message and
// "not_object" for the token answer (token); and those of the discovery, the redirect listener,
// the token request, the ID-token check and the exchange.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/secret.h"
#include "launcher/files/document.h"
#include "launcher/login/profile.h"
#include "launcher/session/flow_error.h"

namespace kesu::launcher {

// The provider's endpoints, each the normalised text of an https URL on the issuer's origin.
struct OidcEndpoints {
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string jwks_uri;
  std::string revocation_endpoint;
  std::string end_session_endpoint;

  bool operator==(const OidcEndpoints&) const = default;
};

// The control plane's answer with the new login record added as "email_auth".
[[nodiscard]] std::expected<Document, FlowError> run_native_login(const NativeOidcProfile& profile,
                                                                  bool registration);

// Sets the cancellation flag of the run in progress, if any. Any thread.
void cancel_native_login();

// From the process's cache while it is younger than an hour and was fetched for the same
// discovery URL, else fetched. Every failure has stage "discovery": the request's codes, "json:"
// + message, "not_object", "missing_field:" / "empty_field:" + key,
// "discovery_issuer_mismatch", "bad_issuer", "bad_" + endpoint name,
// "discovery_authority_mismatch:" + endpoint name.
[[nodiscard]] std::expected<OidcEndpoints, FlowError> discover_endpoints(
    const NativeOidcProfile& profile);

// The authorization endpoint with, after its own query, response_type, scope, prompt, max_age,
// client_id, redirect_uri, state, nonce, code_challenge_method, code_challenge (S256 of the
// verifier), resource (a profile with a resource indicator) and first_screen=register (a
// registration with a Logto profile), form encoded. Empty when the endpoint is no URL.
[[nodiscard]] base::SecretString build_authorization_url(
    const NativeOidcProfile& profile, std::string_view authorization_endpoint,
    std::string_view state, std::string_view nonce, std::string_view verifier, bool registration);

// The wall clock in whole seconds since the Unix epoch; 0 before it.
[[nodiscard]] std::int64_t unix_now_secs();

}  // namespace kesu::launcher
