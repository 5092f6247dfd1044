// The Streamable-HTTP transport: every message of a connector goes in a POST of its own to the
// connector's https endpoint, and the answer to a request comes back as a JSON body or in an
// event stream.
//
//   auto answer = co_await http_transport_call(id, request, transport);
//   // a JSON value; none (the server accepted without a response); or a reason code
//
// Each POST carries accept "application/json, text/event-stream", content-type
// "application/json", mcp-protocol-version "2025-06-18", the connector's secret headers (names
// and values checked before libcurl sees them) and, once the server gave one, mcp-session-id.
// The connector keeps one client (libs/net: no redirects, connect limit 15 s, idle pooled
// connections dropped after 15 s, TCP keep-alive, the peer always verified, https through a
// proxy only by CONNECT); it is rebuilt with a fresh proxy decision after a network change and
// after every request that got no response head. Bodies are read as they arrive, capped at 4 MiB
// (a JSON body, or what an event stream has not yet used up), and an event stream is left as
// soon as the awaited message has come.
//
// Reason codes: "connector_client_failed", "connector_unreachable" (no response head),
// "connector_session_expired" (404 or 410 while a session id was held; it is cleared),
// "connector_http_" + status, "connector_response_too_large", "connector_closed" (the body broke
// off, or a stream ended without the message), "connector_answer_invalid".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/json/value.h"
#include "base/secret.h"
#include "device-agent/connectors/records.h"
#include "net/http_client.h"
#include "net/network_watch.h"
#include "net/proxy_choice.h"

namespace kesu::device_agent::connectors {

namespace asio = boost::asio;

inline constexpr std::size_t kMaxHttpBody = 4194304;

// The proxy decision a client was built for.
struct ProxyDecision {
  proxy::ProxyChoice choice;
  proxy::ProxyEnvVars variables;
  bool operator==(const ProxyDecision&) const = default;
};

// One HTTP connector. Calls may run at once; the client and the session id sit behind mutexes of
// their own, never held across a network wait.
struct HttpTransport {
  HttpTransport(boost::asio::any_io_executor executor, std::string url, std::string host,
                std::vector<std::pair<std::string, base::SecretString>> headers, bool loopback,
                std::shared_ptr<proxy::HttpClient> client, std::uint64_t client_generation,
                ProxyDecision decision, network::NetworkGeneration network);
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  const boost::asio::any_io_executor executor;  // where rebuilt clients run
  const std::string url;
  const std::string host;  // empty when the URL does not parse or has none
  const std::vector<std::pair<std::string, base::SecretString>> headers;  // secret headers
  const bool loopback;

  std::mutex client_mutex;
  std::shared_ptr<proxy::HttpClient> client;
  std::uint64_t client_generation;
  ProxyDecision decision;

  network::NetworkGeneration network;

  std::mutex session_mutex;
  std::optional<std::string> session_id;
};

// The larger of the subscription's raw change count and the published generation.
[[nodiscard]] std::uint64_t current_generation(const network::NetworkGeneration& network);

// The proxy decision for a connector's host: direct with no variables for a loopback host.
[[nodiscard]] ProxyDecision proxy_decision_for(std::string_view host, bool loopback);

// A connector's client for a proxy decision: no proxy at all for a loopback host or a Direct
// choice; the variables for Environment; the system's proxy URL (or, when it cannot serve, the
// variables). The error is "connector_client_failed".
[[nodiscard]] std::expected<std::shared_ptr<proxy::HttpClient>, std::string> connector_http_client(
    boost::asio::any_io_executor executor, const ProxyDecision& decision, bool loopback);

// A header name is a token of visible ASCII; a value holds no byte 0x00 to 0x08, 0x0A to 0x1F
// or 0x7F.
[[nodiscard]] bool is_valid_header_name(std::string_view name);
[[nodiscard]] bool is_valid_header_value(std::string_view value);

// An answer (a JSON value), no answer, or a reason code.
using HttpAnswer = std::expected<std::optional<base::json::FreeValue>, std::string>;

// Sends one message: a request when `expected_id` is given, a notification otherwise. The
// transport must outlive the call. Progress notifications for the request in its event stream
// touch `progress`, when given.
[[nodiscard]] boost::asio::awaitable<HttpAnswer> http_transport_call(
    std::optional<std::uint64_t> expected_id, const base::json::FreeValue& message,
    HttpTransport& transport, std::shared_ptr<CallProgress> progress = nullptr);

}  // namespace kesu::device_agent::connectors
