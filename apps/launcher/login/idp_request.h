// The launcher's requests to the identity provider (discovery, the key set, the token request,
// refresh and revocation): one routine over the shared HTTPS client, retried once over a direct
// client when it could not connect, that maps every failure to a FlowError.
//
//   auto form = token_request_form(profile, code.view(), verifier.view());
//   auto body = idp_request(endpoints.token_endpoint, &form);   // the answer's text
//   if (!body) return std::unexpected(body.error());            // e.g. "400", unauthorized
//
// A request asks for "application/json", may take 20 s in all, and follows no redirect. Codes
// (stage "token" for a POST and for every answer, "discovery" for a GET that was not answered):
// "http_client_build:" + message, "http_error:" + libcurl's message (the network flag set when no
// connection could be made, directly or through a proxy), "captive_portal_http_" + status text
// (a redirect, 407, 511, or an HTML page on 200, 400, 401 and 403; network flag set), "400",
// "401", "403" (unauthorized), "http_" + status text, "response_too_large" (over 262144 bytes),
// "read:" + message, "response_utf8".
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <utility>

#include "base/secret.h"
#include "launcher/login/profile.h"
#include "launcher/session/flow_error.h"

namespace kesu::launcher {

// The largest answer body taken from the identity provider.
inline constexpr std::size_t kIdpBodyLimit = 262144;

// GET without a form, POST of the form ("application/x-www-form-urlencoded") with one. The
// answer's body, valid UTF-8.
[[nodiscard]] std::expected<base::SecretString, FlowError> idp_request(
    std::string_view url, const base::SecretString* form = nullptr);

// A form body ("application/x-www-form-urlencoded"), the fields in the order given, in a buffer
// that is wiped when released (forms carry codes and tokens).
using FormField = std::pair<std::string_view, std::string_view>;
[[nodiscard]] base::SecretString encode_form(std::span<const FormField> fields);

// The authorization-code token request's form, fields in this order: grant_type, client_id,
// redirect_uri (the profile's normalised redirect), code, code_verifier, and resource when the
// profile has one.
[[nodiscard]] base::SecretString token_request_form(const NativeOidcProfile& profile,
                                                    std::string_view code,
                                                    std::string_view code_verifier);

// POSTs the token request to the provider's token endpoint: the answer's text.
[[nodiscard]] std::expected<base::SecretString, FlowError> request_tokens(
    const NativeOidcProfile& profile, std::string_view token_endpoint, std::string_view code,
    std::string_view code_verifier);

}  // namespace kesu::launcher
