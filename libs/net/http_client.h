// Asynchronous HTTP clients for direct mode, the relay link and HTTP connectors: libcurl's multi
// interface driven by Asio, one connection pool per client, with the settings every client of the
// agent shares: connect limit 15 s (unless the request sets its own), pooled connections idle
// longer than 30 s (or the client's own idle limit) not reused, TCP keepalive 15 s, TCP_NODELAY,
// redirects never followed, http and https only (an https destination behind an http proxy only
// through a CONNECT tunnel), TLS 1.2 or later with the peer always verified against the trust the
// TLS module names. No overall or read time limit unless the request sets an overall one: callers
// bound their requests themselves.
//
//   auto client = kesu::proxy::http_client_with_proxy(ex, kesu::proxy::proxy_for_host(host));
//   if (!client) client = base_client;                     // Direct: no proxied client
//   HttpRequest request{.url = "https://api.example/v1/models"};
//   auto r = co_await client->send(std::move(request));  // (g++ 12 mishandles a braced
//   if (r) use(r->status, r->body);                       //  temporary inside co_await)
//   else log(r->error().message);
//
// A body read as it arrives (an event stream, a long answer passed on): open() gives the head,
// then next() each part; see HttpStream.
//
// Header values may carry credentials: the client wipes its copies (and the request's) once
// libcurl has its own.
//
// The proxy is always set explicitly (libcurl never reads the proxy variables itself): none, one
// fixed URL, or, for the Environment choice, the variables captured when the client was built:
// https destinations take HTTPS_PROXY, https_proxy, ALL_PROXY, all_proxy; http ones HTTP_PROXY,
// http_proxy, ALL_PROXY, all_proxy; the first non-blank one ("http://" added when it names no
// scheme) unless the bypass list exempts the host.
//
// A program whose requests block their own threads instead (the launcher) uses the blocking
// driver of the same client, BlockingHttpClient (blocking_http_client.h): the same options, and
// the same HttpError for a failed request.
//
// Clients are shared: a client handed out keeps working for whoever holds it. Cancelling a
// request (an outer time limit, an aborted task) removes it from the client at once, and the
// waiting coroutine unwinds as from any other cancelled operation (operation_aborted).
#pragma once

#include <openssl/x509.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/channel.h"
#include "base/async/waker.h"
#include "base/secret.h"
#include "net/proxy_choice.h"

namespace kesu::proxy {

namespace asio = base::async::asio;

// How a client's requests reach their destination.
struct HttpProxyMode {
  struct None {
    bool operator==(const None&) const = default;
  };
  struct Fixed {  // every request through this proxy URL
    std::string url;
    bool operator==(const Fixed&) const = default;
  };
  struct Environment {  // per request, from these variables and this bypass list
    ProxyEnvVars vars;
    std::optional<std::string> no_proxy;
    bool operator==(const Environment&) const = default;
  };
  using Kind = std::variant<None, Fixed, Environment>;
  Kind kind = None{};

  bool operator==(const HttpProxyMode&) const = default;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url = {};
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};
  std::size_t max_response_bytes = std::size_t{64} << 20;  // a longer body fails the request
  // Sent as the "Authorization" header; its text and libcurl's copy are wiped when released.
  std::optional<base::SecretString> authorization = {};
  std::chrono::milliseconds connect_limit{15'000};
  std::chrono::milliseconds total_limit{0};  // 0: none (the caller bounds the request)
};

struct HttpResponse {
  unsigned status = 0;
  // Of the final response, in order, names in lower case.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A failed request, read alike by both clients (see curl_easy.h).
struct HttpError {
  enum class Kind {
    invalid_request,  // not a request that can be made: the URL or the body
    connect,          // resolving the host or the proxy failed, or no TCP connection came about
    proxy,            // the proxy failed on its own (a SOCKS error)
    proxy_refused,    // an HTTP proxy answered the tunnel request with a refusal (proxy_status)
    timeout,          // a time limit ran out
    tls,              // the TLS set-up failed or the peer was not trusted
    closed,           // the connection broke or closed without an answer
    too_large,        // the body went past max_response_bytes
    transfer,         // anything else
  };
  Kind kind = Kind::transfer;
  std::string message;  // libcurl's text for its code; never the URL or a header
  // The connection was ready and the request went out: an error with sent false met nothing
  // of the destination's, and sending the request again cannot repeat it.
  bool sent = false;
  // The HTTP status with which the proxy refused the tunnel (407, 403, 502...); 0 when none did.
  unsigned proxy_status = 0;
};

using HttpResult = std::expected<HttpResponse, HttpError>;

// A streamed response: the head arrives first, then the body in the parts libcurl reads, so that
// a long answer is passed on as it comes. At most kStreamWindow bytes wait unread: beyond that
// the transfer pauses until the reader catches up. Dropping the stream abandons the transfer.
//
//   auto opened = co_await client->open(std::move(request));   // waits for the head
//   if (!opened) return fail(opened.error());                   // HttpError, kind connect etc.
//   auto part = co_await opened->next();   // data, end (nullopt) or HttpError; a select branch
//
// One reader at a time.
struct HttpStreamState;
class HttpStream {
 public:
  static constexpr std::size_t kStreamWindow = std::size_t{1} << 20;

  // One part of the body: data (never empty), the end (nullopt), or the transfer's failure.
  using Part = std::expected<std::optional<std::string>, HttpError>;

  class Next : public base::async::AwaitableBranch<Next, Part> {
   public:
    explicit Next(std::shared_ptr<HttpStreamState> s);
    std::optional<Part> poll();
    void arm(const std::shared_ptr<base::async::Waker>& w);
    void disarm();

    struct Armed;  // the channel wait that wakes this branch

   private:
    std::shared_ptr<HttpStreamState> state_;
    std::shared_ptr<Armed> armed_;
  };

  HttpStream() = default;
  explicit HttpStream(std::shared_ptr<HttpStreamState> state);
  HttpStream(HttpStream&&) noexcept = default;
  HttpStream& operator=(HttpStream&&) noexcept;
  ~HttpStream();

  [[nodiscard]] unsigned status() const;
  // Of the final response, in order, names in lower case, values as received (trimmed).
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& headers() const;
  // The length the response states, when it states one.
  [[nodiscard]] std::optional<std::uint64_t> content_length() const;
  [[nodiscard]] Next next() { return Next(state_); }

 private:
  std::shared_ptr<HttpStreamState> state_;
};

// The proxy a request to url takes under the Environment mode: "" for none.
[[nodiscard]] std::string environment_proxy_for(const HttpProxyMode::Environment& mode,
                                                std::string_view url);

// Whether a proxy URL can serve as a fixed proxy: an http, https, socks5 or socks5h URL with a
// host.
[[nodiscard]] bool is_usable_proxy_url(std::string_view url);

// Settings a client may set for itself.
struct HttpClientOptions {
  // A pooled connection idle for longer is not reused.
  std::chrono::seconds max_idle{30};
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  // The client's transfers run on a strand of ex. The error is libcurl's or OpenSSL's text.
  [[nodiscard]] static std::expected<std::shared_ptr<HttpClient>, std::string> create(
      asio::any_io_executor ex, HttpProxyMode mode, HttpClientOptions options = {});
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // The whole response, its body capped by max_response_bytes.
  [[nodiscard]] asio::awaitable<HttpResult> send(HttpRequest request);
  // The request with its response streamed (see HttpStream); max_response_bytes is not applied.
  // A failure before the head is an HttpError whose kind is connect when no connection to the
  // destination (or to the proxy in front of it) came about: resolution failed, the TCP connect
  // failed or ran out of time, or the proxy refused the tunnel.
  [[nodiscard]] asio::awaitable<std::expected<HttpStream, HttpError>> open(HttpRequest request);
  [[nodiscard]] const HttpProxyMode& proxy_mode() const { return mode_; }

 private:
  struct Transfer;
  struct SocketWatch;
  HttpClient(asio::any_io_executor ex, HttpProxyMode mode, HttpClientOptions options);

  static int on_socket(void* easy, int socket, int what, void* client, void* socket_data);
  static int on_timer(void* multi, long timeout_ms, void* client);

  void initiate(HttpRequest request, std::shared_ptr<Transfer> transfer);
  void begin(const std::shared_ptr<Transfer>& transfer, HttpRequest request);
  friend class HttpStream;
  friend struct HttpStreamState;
  void resume_stream(void* easy);
  void abandon_stream(void* easy);
  void flush_stream_batches();
  void cancel(const std::shared_ptr<Transfer>& transfer);
  void socket_action(int socket, int events);
  void arm(const std::shared_ptr<SocketWatch>& watch);
  void finish_done_transfers();
  void finish(const std::shared_ptr<Transfer>& transfer, int code);

  asio::strand<asio::any_io_executor> strand_;
  HttpProxyMode mode_;
  HttpClientOptions options_;
  void* multi_ = nullptr;        // CURLM*
  X509_STORE* trust_ = nullptr;  // shared with every TLS context of the client
  asio::steady_timer timer_;
  std::unordered_map<int, std::shared_ptr<SocketWatch>> sockets_;
  std::unordered_map<void*, std::shared_ptr<Transfer>> transfers_;  // by CURL*
};

// The client with the common settings and no proxy.
[[nodiscard]] std::shared_ptr<HttpClient> http_client_without_proxy(asio::any_io_executor ex);
// The client for a proxy choice, or none: Direct gives none; Environment a client applying the
// variables (the snapshot given, else read now) and the bypass list; System a client sending
// every request through that URL, or none when it is not an http, https, socks5 or socks5h URL
// with a host. A client that fails to build is none too.
[[nodiscard]] std::shared_ptr<HttpClient> http_client_with_proxy(asio::any_io_executor ex,
                                                                 const ProxyChoice& choice);
[[nodiscard]] std::shared_ptr<HttpClient> http_client_with_proxy(
    asio::any_io_executor ex, const ProxyChoice& choice, const ProxyEnvVars& vars,
    std::optional<std::string> no_proxy);

}  // namespace kesu::proxy
