#include "launcher/control/shared_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "net/proxy_choice.h"

namespace kesu::launcher {

namespace {

struct ControlClientCache {
  std::atomic<std::uint64_t> generation{0};
  std::mutex mutex;
  std::shared_ptr<const HttpClient> client;  // built for `built_for`
  std::uint64_t built_for = 0;
};

ControlClientCache& control_client_cache() {
  static ControlClientCache cache;
  return cache;
}

std::expected<std::shared_ptr<const HttpClient>, std::string> build(HttpClient::Settings settings) {
  // Pooled connections unused for 90 s are not reused; a request without a limit of its own has
  // 30 s.
  settings.total_limit = std::chrono::seconds(30);
  settings.max_idle = std::chrono::seconds(90);
  auto client = HttpClient::create(std::move(settings));
  if (!client) return std::unexpected("http_client_build:" + client.error());
  return client;
}

}  // namespace

std::expected<std::shared_ptr<const HttpClient>, std::string> shared_http_client() {
  auto& cache = control_client_cache();
  const std::uint64_t generation = cache.generation.load();
  {
    std::lock_guard lock(cache.mutex);
    if (cache.client && cache.built_for == generation) return cache.client;
  }
  auto client = build({.proxy = {proxy::HttpProxyMode::Environment{proxy::proxy_env_vars(),
                                                                   proxy::no_proxy_value()}},
                       .connect_limit = std::chrono::seconds(20)});
  if (!client) return client;
  std::shared_ptr<const HttpClient> previous;  // released outside the lock
  {
    std::lock_guard lock(cache.mutex);
    previous = std::exchange(cache.client, *client);
    cache.built_for = generation;
  }
  return client;
}

void reset_shared_http_client() {
  auto& cache = control_client_cache();
  cache.generation.fetch_add(1);
  std::shared_ptr<const HttpClient> previous;
  std::lock_guard lock(cache.mutex);
  previous = std::move(cache.client);
}

std::uint64_t network_generation() noexcept {
  return control_client_cache().generation.load();
}

std::expected<std::shared_ptr<const HttpClient>, std::string> build_http_client() {
  return build(
      {.proxy = {proxy::HttpProxyMode::None{}}, .connect_limit = std::chrono::seconds(15)});
}

namespace {

// The launcher's reading of each kind of failure: whether it lies on the way to a connection
// (then a request that sent nothing is tried once more without the proxy), and the update's code.
struct FailureMeaning {
  HttpError::Kind kind;
  bool before_connection;
  std::string_view update_code;
};

constexpr std::string_view kNetworkUnavailable = "update_network_unavailable";

// clang-format off
constexpr FailureMeaning kFailureMeanings[] = {
    // kind                             before a connection  update's code
    {HttpError::Kind::invalid_request,  false,               kNetworkUnavailable},
    {HttpError::Kind::connect,          true,                kNetworkUnavailable},
    {HttpError::Kind::proxy,            true,                kNetworkUnavailable},
    {HttpError::Kind::proxy_refused,    true,                "update_http_status_failure"},
    {HttpError::Kind::timeout,          true,                kNetworkUnavailable},
    {HttpError::Kind::tls,              true,                kNetworkUnavailable},
    {HttpError::Kind::closed,           true,                kNetworkUnavailable},
    {HttpError::Kind::too_large,        false,               kNetworkUnavailable},
    {HttpError::Kind::transfer,         false,               kNetworkUnavailable},
};
// clang-format on

const FailureMeaning& meaning_of(HttpError::Kind kind) noexcept {
  static constexpr FailureMeaning kUnknown{HttpError::Kind::transfer, false, kNetworkUnavailable};
  const auto* found = std::ranges::find(kFailureMeanings, kind, &FailureMeaning::kind);
  return found != std::end(kFailureMeanings) ? *found : kUnknown;
}

}  // namespace

bool warrants_direct_retry(const HttpError& failure) noexcept {
  return !failure.sent && meaning_of(failure.kind).before_connection;
}

std::string_view update_failure_code(const HttpError& failure) noexcept {
  return meaning_of(failure.kind).update_code;
}

bool is_html_response(const HttpResponse& response) {
  const auto type = response.header("content-type");
  if (!type) return false;
  std::string lower;
  lower.reserve(type->size());
  for (char c : *type) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
    lower.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return lower.find("text/html") != std::string::npos ||
         lower.find("application/xhtml") != std::string::npos;
}

std::string status_text(unsigned status) {
  struct Phrase {
    unsigned status;
    std::string_view text;
  };
  static constexpr Phrase kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  const auto* found = std::find_if(std::begin(kPhrases), std::end(kPhrases),
                                   [&](const Phrase& p) { return p.status == status; });
  return fmt::format("{:03} {}", status,
                     found != std::end(kPhrases) ? found->text : "<unknown status code>");
}

}  // namespace kesu::launcher
