// The launcher's one blocking HTTPS client: every outbound request (control plane, identity
// provider, update origin) goes through the process-wide shared client, which pools its
// connections, reads the proxy variables of the launcher's environment, and is rebuilt after a
// network change (reset_shared_http_client). When a request cannot even connect, the caller
// retries once over a direct client (build_http_client) that never uses a proxy.
//
//   auto client = shared_http_client();              // or "http_client_build:" + message
//   if (!client) return fail(client.error());
//   HttpRequest request{.url = "https://api.example/v1/x", .timeout = std::chrono::seconds(15)};
//   auto response = (*client)->send(request);
//   if (!response && response.error().connect) { reset_shared_http_client(); ... direct ... }
//
// Both clients: HTTP/1.1, http and https only, redirects never followed (a redirect is an
// answer), TCP no-delay and keep-alive probes after 15 s idle, pooled connections unused for
// 90 s not reused, a whole-request limit of 30 s unless the request sets its own, and TLS that
// always verifies the peer's chain and name against the system's trust store plus SSL_CERT_FILE
// and SSL_CERT_DIR. The shared client connects within 20 s; proxies come from HTTPS_PROXY,
// HTTP_PROXY and ALL_PROXY (either case) and the NO_PROXY list, captured when it is built and
// applied per request, never from libcurl's own reading. The direct client connects within 15 s.
//
// A download takes its body piece by piece instead (send with an HttpBodyStream): the caller
// sees the response head before any body byte, then each piece as it arrives; such a request
// has no whole-request limit unless it sets one, and ends when the transfer stalls.
//
// A client is safe for concurrent requests from any thread: each request runs on a handle of
// its own, taken from the client's pool of idle handles (which keep their connections), and the
// handles share one DNS cache. A client handed out stays usable after a reset; it is freed with
// its last user.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/secret.h"

namespace kesu::launcher {

struct HttpHeader {
  std::string name;
  base::SecretString value;  // may be a credential ("Bearer ...")
};

struct HttpRequest {
  std::string method = "GET";  // GET, POST, DELETE...; a body is sent with any of them
  std::string url = {};
  std::vector<HttpHeader> headers = {};
  std::optional<base::SecretString> body = {};
  // The whole request, from connecting to the last body byte; none: the client's 30 s.
  std::optional<std::chrono::milliseconds> timeout = {};
  // Body bytes kept; a longer body is cut off and marked too large.
  std::size_t max_body_bytes = 65536;
  // A failure met while building the request (a body that could not be serialised): sending
  // reports it instead of sending.
  std::optional<std::string> build_error = {};
};

struct HttpResponse {
  unsigned status = 0;
  // Of the final response, in order, names in lower case.
  std::vector<std::pair<std::string, std::string>> headers;
  base::SecretString body;
  bool body_too_large = false;  // more than max_body_bytes arrived; reading stopped there
  // Reading the body failed after the response head had arrived: libcurl's message.
  std::optional<std::string> body_error;

  // The first header of that (lower-case) name.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpFailure {
  // Nothing was sent: resolving, connecting, the proxy's handshake or the TLS set-up failed or
  // ran out of time. The only failure that warrants the direct retry.
  bool connect = false;
  std::string message;  // libcurl's text for its code (never the URL, a header or a body)
  // The HTTP status with which a proxy refused the CONNECT tunnel (407, 403, 502...); 0 when no
  // proxy answered with a refusal.
  unsigned proxy_status = 0;
};

// A response body taken piece by piece (a download), instead of into HttpResponse::body.
struct HttpBodyStream {
  // Called once the final response head has arrived, before any body byte, with the head
  // (status and headers, no body) and the body length it announces (none for a chunked body or
  // one that ends with the connection). False ends the transfer there.
  std::function<bool(const HttpResponse& head, std::optional<std::uint64_t> length)> on_head;
  // Each piece of the body in order, at most piece_bytes long. False ends the transfer.
  std::function<bool(std::span<const std::uint8_t> piece)> on_piece;
  // Asked while the transfer runs, at least once a second even while no byte arrives; false
  // ends it (a cancellation that must not wait for the network). May be empty.
  std::function<bool()> keep_going;
  std::size_t piece_bytes = 65536;
  // Receiving less than one byte per second for this long ends the transfer as timed out. The
  // request's whole-request limit applies only when it sets one (HttpRequest::timeout).
  std::chrono::seconds stall_limit{60};
};

class HttpClient {
 public:
  struct Settings {
    bool use_proxy_variables = false;
    std::chrono::milliseconds connect_timeout{15000};
  };

  // The error is libcurl's or OpenSSL's message.
  [[nodiscard]] static std::expected<std::shared_ptr<const HttpClient>, std::string> create(
      const Settings& settings);
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // Blocks until the response head and body (up to max_body_bytes) have arrived or the request
  // failed.
  [[nodiscard]] std::expected<HttpResponse, HttpFailure> send(const HttpRequest& request) const;
  // The same request with its body handed to the stream; the response carries the head only.
  // A transfer that a callback ended still gives its response (with body_error set): the
  // caller knows why it stopped it.
  [[nodiscard]] std::expected<HttpResponse, HttpFailure> send(const HttpRequest& request,
                                                              const HttpBodyStream& stream) const;

  // The proxy a request to url goes through: "" for none.
  [[nodiscard]] std::string proxy_for(std::string_view url) const;

 private:
  struct Shared;
  std::expected<HttpResponse, HttpFailure> perform(const HttpRequest& request,
                                                   const HttpBodyStream* stream) const;
  explicit HttpClient(std::unique_ptr<Shared> shared);
  std::unique_ptr<Shared> shared_;
};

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

// Whether the answer is an HTML page: its content-type (visible ASCII and tab only) contains
// "text/html" or "application/xhtml", in any letter case.
[[nodiscard]] bool is_html_response(const HttpResponse& response);

// "404 Not Found": the three digits, a blank and the standard reason phrase, or
// "<unknown status code>" for a status without one.
[[nodiscard]] std::string status_text(unsigned status);

}  // namespace kesu::launcher
