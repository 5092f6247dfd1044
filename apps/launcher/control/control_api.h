// Calls to the service's control plane (paths under /v1/control/): one JSON request with a
// bearer token through the shared HTTPS client, retried once over a direct client when it could
// not connect, whose outcome is a JSON object or a FlowError (stage "regional") with a reason
// code from a fixed mapping of transport failures and HTTP statuses.
//
//   Document body = Document::object();
//   body["context"] = "app";
//   auto answer = control_api_call(endpoint, "/v1/control/auth/exchange", token.view(), &body);
//   if (!answer) return std::unexpected(answer.error());   // e.g. "http_403", unauthorized
//
// Codes: "url:" + the URL parser's error, "http_client_build:" + message, "http_not_sent:" +
// libcurl's message (no connection, directly or through the proxy), "http:" + message (failed
// after connecting), "http_not_sent:captive_portal_http_" + status text (a redirect, 407, 511, or
// an HTML page where JSON belongs), "release_not_available" (not_enabled), "http_403", "401",
// "409" (unauthorized), "response_too_large" (a success body over 65536 bytes), "read:", "json:"
// + the reader's message, "not_object", "http_" + status text ("http_500 Internal Server
// Error"). Messages are libcurl's or the JSON reader's, never bytes of a body or a token.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/control/shared_client.h"
#include "launcher/files/document.h"
#include "launcher/session/flow_error.h"

namespace kesu::launcher {

// The request of a control-plane call: the method and absolute URL, "Authorization: Bearer " +
// token, for a body its compact JSON with "Content-Type: application/json", and 15 s for the
// whole request. A body that cannot be serialised (text that is not UTF-8) is kept as the
// request's build error, which sending reports.
[[nodiscard]] HttpRequest build_control_request(std::string_view method, std::string url,
                                                std::string_view bearer_token,
                                                const Document* body);

// Resolves path against the endpoint and sends the request: DELETE when method_override is
// "DELETE", otherwise POST with a body and GET without one.
[[nodiscard]] std::expected<Document, FlowError> control_api_call(
    std::string_view endpoint, std::string_view path, std::string_view bearer_token,
    const Document* body = nullptr, std::optional<std::string_view> method_override = {});

// An identifier (a device id) as exactly one segment of a control-plane path, for paths such as
// "/v1/control/devices/" + control_path_segment(device_id): "/" is written "%2F", and "%" and
// the bytes a URL path escapes are percent-encoded too, so no id can reach another path.
[[nodiscard]] std::string control_path_segment(std::string_view id);

// 32 bytes from the system's entropy source as URL-safe Base64 without padding (43 characters),
// or "entropy_unavailable". For random identifiers and nonces of the account records.
[[nodiscard]] std::expected<std::string, std::string> new_random_token();

}  // namespace kesu::launcher
