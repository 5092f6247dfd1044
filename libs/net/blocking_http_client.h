// The blocking driver of the HTTP client, for a program whose requests run on threads of their own
// rather than on an event loop (the launcher): the same options and the same failures
// (HttpError) as HttpClient, with secrets held in wiped buffers and a body that is kept up to a
// limit and marked when it is cut there.
//
//   auto client = BlockingHttpClient::create({.proxy = mode, .connect_limit = 20s});
//   if (!client) return fail(client.error());
//   BlockingHttpRequest request{.url = "https://api.example/v1/x", .timeout = 15s};
//   auto response = (*client)->send(request);
//   if (!response && !response.error().sent) { ... the same request without the proxy ... }
//
// Each request: HTTP/1.1, http and https only, redirects never followed (a redirect is an answer),
// TCP no-delay and keep-alive probes after 15 s idle, pooled connections idle past the client's
// limit not reused, the whole request limited by the client's limit unless it sets its own, the
// proxy chosen per request from the client's mode (never by libcurl's reading of the
// environment), and TLS as set_curl_tls sets it.
//
// A download takes its body piece by piece instead (send with an HttpBodyStream): the caller sees
// the response head before any body byte, then each piece as it arrives; such a request has no
// whole-request limit unless it sets one, and ends when the transfer stalls.
//
// A client is safe for concurrent requests from any thread: each request runs on a handle of its
// own, taken from the client's pool of idle handles (which keep their connections), and the
// handles share one DNS cache. A client is freed with its last user.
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
#include "net/http_client.h"

namespace kesu::proxy {

struct BlockingHttpHeader {
  std::string name;
  base::SecretString value;  // may be a credential ("Bearer ...")
};

struct BlockingHttpRequest {
  std::string method = "GET";  // GET, POST, DELETE...; a body is sent with any of them
  std::string url = {};
  std::vector<BlockingHttpHeader> headers = {};
  std::optional<base::SecretString> body = {};
  // The whole request, from connecting to the last body byte; none: the client's limit.
  std::optional<std::chrono::milliseconds> timeout = {};
  // Body bytes kept; a longer body is cut off and marked too large.
  std::size_t max_body_bytes = 65536;
  // A failure met while building the request (a body that could not be serialised): sending
  // reports it instead of sending.
  std::optional<std::string> build_error = {};
};

struct BlockingHttpResponse {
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

// A response body taken piece by piece (a download), instead of into BlockingHttpResponse::body.
struct HttpBodyStream {
  // Called once the final response head has arrived, before any body byte, with the head
  // (status and headers, no body) and the body length it announces (none for a chunked body or
  // one that ends with the connection). False ends the transfer there.
  std::function<bool(const BlockingHttpResponse& head, std::optional<std::uint64_t> length)>
      on_head;
  // Each piece of the body in order, at most piece_bytes long. False ends the transfer.
  std::function<bool(std::span<const std::uint8_t> piece)> on_piece;
  // Asked while the transfer runs, at least once a second even while no byte arrives; false
  // ends it (a cancellation that must not wait for the network). May be empty.
  std::function<bool()> keep_going;
  std::size_t piece_bytes = 65536;
  // Receiving less than one byte per second for this long ends the transfer as timed out. The
  // request's whole-request limit applies only when it sets one (BlockingHttpRequest::timeout).
  std::chrono::seconds stall_limit{60};
};

class BlockingHttpClient {
 public:
  struct Settings {
    HttpProxyMode proxy = {};
    std::chrono::milliseconds connect_limit{15'000};
    // For a request that sets no limit of its own; a download has none then.
    std::chrono::milliseconds total_limit{30'000};
    std::chrono::seconds max_idle{90};  // a pooled connection idle longer is not reused
  };

  // The error is libcurl's or OpenSSL's message.
  [[nodiscard]] static std::expected<std::shared_ptr<const BlockingHttpClient>, std::string> create(
      Settings settings);
  BlockingHttpClient(const BlockingHttpClient&) = delete;
  BlockingHttpClient& operator=(const BlockingHttpClient&) = delete;
  ~BlockingHttpClient();

  // Blocks until the response head and body (up to max_body_bytes) have arrived or the request
  // failed. A request with a build error fails as invalid_request without being sent.
  [[nodiscard]] std::expected<BlockingHttpResponse, HttpError> send(
      const BlockingHttpRequest& request) const;
  // The same request with its body handed to the stream; the response carries the head only.
  // A transfer that a callback ended still gives its response (with body_error set): the
  // caller knows why it stopped it.
  [[nodiscard]] std::expected<BlockingHttpResponse, HttpError> send(
      const BlockingHttpRequest& request, const HttpBodyStream& stream) const;

  // The proxy a request to url goes through: "" for none.
  [[nodiscard]] std::string proxy_for(std::string_view url) const;

 private:
  struct Shared;
  std::expected<BlockingHttpResponse, HttpError> perform(const BlockingHttpRequest& request,
                                                         const HttpBodyStream* stream) const;
  explicit BlockingHttpClient(std::unique_ptr<Shared> shared);
  std::unique_ptr<Shared> shared_;
};

}  // namespace kesu::proxy
