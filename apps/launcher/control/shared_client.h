// The launcher's use of the blocking HTTP client (net/blocking_http_client.h): every outbound
// request (control plane, identity provider, update origin) goes through the process-wide shared
// client, which pools its connections, takes the proxy variables of the launcher's environment,
// and is rebuilt after a network change (reset_shared_http_client). When a request fails before
// anything was sent (warrants_direct_retry), the caller retries once over a direct client
// (build_http_client) that never uses a proxy.
//
//   auto client = shared_http_client();              // or "http_client_build:" + message
//   if (!client) return fail(client.error());
//   HttpRequest request{.url = "https://api.example/v1/x", .timeout = std::chrono::seconds(15)};
//   auto response = (*client)->send(request);
//   if (!response && warrants_direct_retry(response.error())) { reset_shared_http_client(); ... }
//
// The shared client connects within 20 s and takes HTTPS_PROXY, HTTP_PROXY and ALL_PROXY (either
// case) and the NO_PROXY list as they are when it is built; the direct client connects within
// 15 s. Both: a whole-request limit of 30 s unless the request sets its own, pooled connections
// unused for 90 s not reused.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "net/blocking_http_client.h"

namespace kesu::launcher {

using HttpHeader = proxy::BlockingHttpHeader;
using HttpRequest = proxy::BlockingHttpRequest;
using HttpResponse = proxy::BlockingHttpResponse;
using HttpBodyStream = proxy::HttpBodyStream;
using HttpError = proxy::HttpError;
using HttpClient = proxy::BlockingHttpClient;

// The process's shared client, built on first use and after each reset; the error is
// "http_client_build:" + the library's message.
[[nodiscard]] std::expected<std::shared_ptr<const HttpClient>, std::string> shared_http_client();
// Raises the network generation and drops the cached client, so that the next
// shared_http_client builds a new one. Requests running on the old client go on.
void reset_shared_http_client();
// The number of resets so far.
[[nodiscard]] std::uint64_t network_generation() noexcept;
// A new direct client, for one retry; the error is "http_client_build:" + the library's message.
[[nodiscard]] std::expected<std::shared_ptr<const HttpClient>, std::string> build_http_client();

// What a failed request means to the launcher, by the kind of failure:
// Whether it failed on the way to a usable connection (resolving, connecting, the proxy, the TLS
// set-up, a connection that closed first, or its time ran out there) before anything was sent:
// the one failure that warrants the retry over a direct client.
[[nodiscard]] bool warrants_direct_retry(const HttpError& failure) noexcept;
// The update's reason code for a request of the manifest or the package that got no answer:
// "update_http_status_failure" when a proxy refused the tunnel, else
// "update_network_unavailable".
[[nodiscard]] std::string_view update_failure_code(const HttpError& failure) noexcept;

// Whether the answer is an HTML page: its content-type (visible ASCII and tab only) contains
// "text/html" or "application/xhtml", in any letter case.
[[nodiscard]] bool is_html_response(const HttpResponse& response);

// "404 Not Found": the three digits, a blank and the standard reason phrase, or
// "<unknown status code>" for a status without one.
[[nodiscard]] std::string status_text(unsigned status);

}  // namespace kesu::launcher
