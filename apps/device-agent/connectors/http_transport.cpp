#include "device-agent/connectors/http_transport.h"

#include <algorithm>
#include <string_view>

#include "base/json/reader.h"
#include "base/url/url.h"
#include "base/json/compact.h"
#include "device-agent/connectors/event_stream.h"

namespace kesu::device_agent::connectors {
namespace {

namespace json = base::json;

constexpr std::string_view kUnreachable = "connector_unreachable";
constexpr std::string_view kTooLarge = "connector_response_too_large";
static_assert(kMaxHttpBody == EventStreamReader::kMaxUnused);

bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<std::string_view> header_of(const proxy::HttpStream& response,
                                          std::string_view name) {
  for (const auto& [key, value] : response.headers()) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Step 1 of a call: the held client when it still fits the network, else one built for a fresh
// proxy decision (or a matching one another call has just built).
std::expected<std::shared_ptr<proxy::HttpClient>, std::string> client_for_call(HttpTransport& t) {
  const std::uint64_t generation = current_generation(t.network);
  {
    std::lock_guard lock(t.client_mutex);
    if (t.loopback || t.client_generation == generation) return t.client;
  }
  const ProxyDecision decision = proxy_decision_for(t.host, t.loopback);
  std::lock_guard lock(t.client_mutex);
  if (t.client_generation == generation && t.decision == decision) return t.client;
  auto built = connector_http_client(t.executor, decision, t.loopback);
  if (!built) return std::unexpected(built.error());
  t.client = *built;
  t.client_generation = generation;
  t.decision = decision;
  return std::move(*built);
}

// After a request that got no response head: a new client for a fresh decision, whatever the
// generation; a failure keeps the old one.
void rebuild_client(HttpTransport& t) {
  const std::uint64_t generation = current_generation(t.network);
  const ProxyDecision decision = proxy_decision_for(t.host, t.loopback);
  auto built = connector_http_client(t.executor, decision, t.loopback);
  if (!built) return;
  std::lock_guard lock(t.client_mutex);
  t.client = std::move(*built);
  t.client_generation = generation;
  t.decision = decision;
}

// The POST of one message, or none when a secret header cannot be sent.
std::optional<proxy::HttpRequest> post_for(HttpTransport& t, const json::FreeValue& message) {
  proxy::HttpRequest request;
  request.method = "POST";
  request.url = t.url;
  request.headers = {{"accept", "application/json, text/event-stream"},
                     {"content-type", "application/json"},
                     {"mcp-protocol-version", "2025-06-18"}};
  for (const auto& [name, value] : t.headers) {
    if (!is_valid_header_name(name) || !is_valid_header_value(value.view())) {
      for (auto& header : request.headers)
        base::secure_wipe(header.second.data(), header.second.size());
      return std::nullopt;
    }
    request.headers.emplace_back(name, std::string(value.view()));  // wiped by the client
  }
  {
    std::lock_guard lock(t.session_mutex);
    if (t.session_id) request.headers.emplace_back("mcp-session-id", *t.session_id);
  }
  request.body = base::json::compact(message);
  return request;
}

asio::awaitable<HttpAnswer> read_json_body(proxy::HttpStream& response) {
  if (response.content_length() && *response.content_length() > kMaxHttpBody)
    co_return std::unexpected(std::string(kTooLarge));
  std::string body;
  for (;;) {
    auto piece = co_await response.next();
    if (!piece) co_return std::unexpected(std::string(kConnectorClosed));
    if (!*piece) break;
    if (body.size() + (*piece)->size() > kMaxHttpBody)
      co_return std::unexpected(std::string(kTooLarge));
    body += **piece;
  }
  auto value = json::read_free(body);
  if (!value) co_return std::unexpected(std::string("connector_answer_invalid"));
  co_return std::move(*value);
}

asio::awaitable<HttpAnswer> read_event_stream(proxy::HttpStream& response,
                                              std::optional<std::uint64_t> expected_id,
                                              std::shared_ptr<CallProgress> progress) {
  EventStreamReader reader(expected_id, std::move(progress));
  for (;;) {
    auto piece = co_await response.next();
    if (!piece) co_return std::unexpected(std::string(kConnectorClosed));
    if (!*piece) break;
    auto found = reader.feed(**piece);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (*found) co_return std::move(**found);
  }
  auto last = reader.finish();
  if (!last) co_return std::unexpected(std::move(last.error()));
  co_return std::move(*last);
}

}  // namespace

HttpTransport::HttpTransport(boost::asio::any_io_executor ex, std::string u, std::string h,
                             std::vector<std::pair<std::string, base::SecretString>> secret_headers,
                             bool is_loopback, std::shared_ptr<proxy::HttpClient> c,
                             std::uint64_t generation, ProxyDecision d,
                             network::NetworkGeneration subscription)
    : executor(std::move(ex)),
      url(std::move(u)),
      host(std::move(h)),
      headers(std::move(secret_headers)),
      loopback(is_loopback),
      client(std::move(c)),
      client_generation(generation),
      decision(std::move(d)),
      network(std::move(subscription)) {}

std::uint64_t current_generation(const network::NetworkGeneration& network) {
  const std::uint64_t raw = network.change_count ? network.raw_changes() : 0;
  return std::max(raw, network.current());
}

ProxyDecision proxy_decision_for(std::string_view host, bool loopback) {
  if (loopback) return {};
  return {proxy::proxy_for_host(host), proxy::proxy_env_vars()};
}

std::expected<std::shared_ptr<proxy::HttpClient>, std::string> connector_http_client(
    boost::asio::any_io_executor executor, const ProxyDecision& decision, bool loopback) {
  proxy::HttpProxyMode mode;  // no proxy
  const auto& kind = decision.choice.kind;
  if (!loopback && !std::holds_alternative<proxy::ProxyChoice::Direct>(kind)) {
    const auto* system = std::get_if<proxy::ProxyChoice::System>(&kind);
    if (system && proxy::is_usable_proxy_url(system->url)) {
      mode.kind = proxy::HttpProxyMode::Fixed{system->url};
    } else {
      mode.kind = proxy::HttpProxyMode::Environment{decision.variables, proxy::no_proxy_value()};
    }
  }
  auto client = proxy::HttpClient::create(std::move(executor), std::move(mode),
                                          {.max_idle = std::chrono::seconds(15)});
  if (!client) return std::unexpected(std::string("connector_client_failed"));
  return std::move(*client);
}

bool is_valid_header_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

bool is_valid_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F;
  });
}

asio::awaitable<HttpAnswer> http_transport_call(std::optional<std::uint64_t> expected_id,
                                                const json::FreeValue& message, HttpTransport& t,
                                                std::shared_ptr<CallProgress> progress) {
  auto client = client_for_call(t);
  if (!client) co_return std::unexpected(client.error());

  auto request = post_for(t, message);
  if (!request || !base::url::Url::parse(t.url)) {
    rebuild_client(t);
    co_return std::unexpected(std::string(kUnreachable));
  }
  auto opened = co_await (*client)->open(std::move(*request));
  if (!opened) {
    rebuild_client(t);
    co_return std::unexpected(std::string(kUnreachable));
  }
  proxy::HttpStream& response = *opened;
  const unsigned status = response.status();

  if (auto session = header_text(header_of(response, "mcp-session-id"))) {
    std::lock_guard lock(t.session_mutex);
    t.session_id = std::move(*session);
  }
  if (status == 404 || status == 410) {
    std::lock_guard lock(t.session_mutex);
    if (t.session_id) {
      t.session_id.reset();
      co_return std::unexpected(std::string("connector_session_expired"));
    }
  }
  if (status == 202) co_return std::nullopt;
  const bool success = status >= 200 && status <= 299;
  if (!success) co_return std::unexpected("connector_http_" + std::to_string(status));
  if (!expected_id) co_return std::nullopt;  // the body of a notification's answer is not read
  if (is_event_stream(header_text(header_of(response, "content-type"))))
    co_return co_await read_event_stream(response, expected_id, std::move(progress));
  co_return co_await read_json_body(response);
}

}  // namespace kesu::device_agent::connectors
