#include "launcher/control/http_client.h"

#include <curl/curl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "net/curl_tls.h"
#include "net/http_client.h"
#include "net/proxy_choice.h"
#include "net/tls.h"

namespace kesu::launcher {

namespace {

using Clock = std::chrono::steady_clock;

// Pooled connections unused for this long are not reused; handles idle as long are closed.
constexpr auto kIdleLimit = std::chrono::seconds(90);
constexpr long kWholeRequestLimitMs = 30'000;
// Idle handles kept per client (each keeps its own few connections).
constexpr std::size_t kMaxIdleHandles = 8;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Header lists may hold credentials: their text is wiped before libcurl frees it.
struct HeaderList {
  curl_slist* list = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() {
    for (auto* l = list; l; l = l->next) {
      if (l->data) base::secure_wipe(l->data, std::strlen(l->data));
    }
    curl_slist_free_all(list);
  }
  bool append(std::string_view name, std::string_view value) {
    base::SecretString line = base::SecretString::from(name);
    line.append(": ");
    line.append(value);
    line.append(std::string_view("\0", 1));
    auto* next = curl_slist_append(list, line.data());
    if (!next) return false;
    list = next;
    return true;
  }
};

// What one transfer has seen so far.
struct Transfer {
  HttpResponse response;
  std::size_t max_body_bytes = 0;
  const HttpBodyStream* stream = nullptr;  // the body goes there instead of response.body
  CURL* easy = nullptr;
  unsigned head_status = 0;  // the status line being read
  bool head_done = false;    // a final (not 1xx) response head has ended
  bool request_sent = false;
};

// The announced body length of the response whose head has just ended, if any.
std::optional<std::uint64_t> announced_length(CURL* easy) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
      length < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(length);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new response head (after 100 Continue, say)
    t->head_status = 0;
    const auto blank = line.find(' ');
    if (blank != std::string_view::npos) {
      auto digits = line.substr(blank + 1, 3);
      std::from_chars(digits.data(), digits.data() + digits.size(), t->head_status);
    }
    return n;
  }
  if (line.empty()) {
    if (t->head_status >= 200 && !t->head_done) {
      t->head_done = true;
      if (t->stream && t->stream->on_head) {
        t->response.status = t->head_status;
        if (!t->stream->on_head(t->response, announced_length(t->easy))) return 0;
      }
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response.headers.emplace_back(std::move(name), std::string(value));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->stream) {
    if (!t->stream->on_piece) return n;
    const std::span<const std::uint8_t> piece(reinterpret_cast<const std::uint8_t*>(data), n);
    return t->stream->on_piece(piece) ? n : 0;
  }
  if (t->response.body.size() + n > t->max_body_bytes) {
    t->response.body_too_large = true;
    return 0;  // stops the transfer
  }
  t->response.body.append(std::string_view(data, n));
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* t = static_cast<Transfer*>(user);
  return t->stream->keep_going() ? 0 : 1;
}

int on_prerequest(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->request_sent = true;
  return CURL_PREREQFUNC_OK;
}

// Failures that can only happen on the way to a usable connection.
bool is_connect_code(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct HttpClient::Shared {
  Settings settings;
  proxy::HttpProxyMode::Environment proxy_variables;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  X509_STORE* trust = nullptr;  // one reference, shared with every TLS context

  struct Idle {
    CURL* easy;
    Clock::time_point since;
  };
  std::mutex pool_mutex;
  std::vector<Idle> idle;  // oldest first

  ~Shared() {
    for (const auto& i : idle) curl_easy_cleanup(i.easy);
    if (share) curl_share_cleanup(share);
    if (trust) X509_STORE_free(trust);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
  }

  // A handle of this client's pool with its connections, or a new one. Handles left idle past
  // the limit are closed (outside the lock: closing may write to the network).
  CURL* take() {
    std::vector<Idle> stale;
    CURL* easy = nullptr;
    {
      std::lock_guard lock(pool_mutex);
      const auto now = Clock::now();
      auto fresh = std::find_if(idle.begin(), idle.end(),
                                [&](const Idle& i) { return now - i.since < kIdleLimit; });
      stale.assign(idle.begin(), fresh);
      idle.erase(idle.begin(), fresh);
      if (!idle.empty()) {
        easy = idle.back().easy;
        idle.pop_back();
      }
    }
    for (const auto& i : stale) curl_easy_cleanup(i.easy);
    return easy ? easy : curl_easy_init();
  }

  void give_back(CURL* easy) {
    std::vector<Idle> surplus;
    {
      std::lock_guard lock(pool_mutex);
      idle.push_back({easy, Clock::now()});
      if (idle.size() > kMaxIdleHandles) {
        surplus.assign(idle.begin(), idle.end() - kMaxIdleHandles);
        idle.erase(idle.begin(), idle.end() - kMaxIdleHandles);
      }
    }
    for (const auto& i : surplus) curl_easy_cleanup(i.easy);
  }
};

HttpClient::HttpClient(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}
HttpClient::~HttpClient() = default;

std::expected<std::shared_ptr<const HttpClient>, std::string> HttpClient::create(
    const Settings& settings) {
  global_init();
  auto shared = std::make_unique<Shared>();
  shared->settings = settings;
  if (settings.use_proxy_variables) {
    shared->proxy_variables = {proxy::proxy_env_vars(), proxy::no_proxy_value()};
  }
  shared->trust = proxy::shared_tls_trust_store();
  if (!shared->trust) return std::unexpected(std::string("cannot make a certificate store"));
  shared->share = curl_share_init();
  if (!shared->share) return std::unexpected(std::string("curl_share_init failed"));
  for (auto code : {curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock),
                    curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock),
                    curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get()),
                    curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS)}) {
    if (code != CURLSHE_OK) return std::unexpected(std::string(curl_share_strerror(code)));
  }
  return std::shared_ptr<const HttpClient>(new HttpClient(std::move(shared)));
}

std::string HttpClient::proxy_for(std::string_view url) const {
  if (!shared_->settings.use_proxy_variables) return {};
  return proxy::environment_proxy_for(shared_->proxy_variables, url);
}

std::expected<HttpResponse, HttpFailure> HttpClient::send(const HttpRequest& request) const {
  return perform(request, nullptr);
}

std::expected<HttpResponse, HttpFailure> HttpClient::send(const HttpRequest& request,
                                                          const HttpBodyStream& stream) const {
  return perform(request, &stream);
}

std::expected<HttpResponse, HttpFailure> HttpClient::perform(const HttpRequest& request,
                                                             const HttpBodyStream* stream) const {
  if (request.build_error) return std::unexpected(HttpFailure{false, *request.build_error});
  HeaderList headers;
  for (const auto& h : request.headers) {
    if (!headers.append(h.name, h.value.view()))
      return std::unexpected(HttpFailure{false, "out of memory"});
  }
  if (!headers.append("Expect", "")) return std::unexpected(HttpFailure{false, "out of memory"});

  CURL* e = shared_->take();
  if (!e) return std::unexpected(HttpFailure{false, "curl_easy_init failed"});
  Transfer t;
  t.max_body_bytes = request.max_body_bytes;
  t.stream = stream;
  t.easy = e;
  const std::string proxy = proxy_for(request.url);
  // A stream ends on a stall instead of a whole-request limit, unless the request sets one.
  const long timeout_ms = request.timeout ? static_cast<long>(request.timeout->count())
                          : stream        ? 0L
                                          : kWholeRequestLimitMs;

  curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(shared_->settings.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleLimit.count()));
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 15L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());  // "" : no proxy, whatever the environment
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  proxy::set_curl_tls(e, shared_->trust);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_prerequest);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  if (stream) {
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(stream->piece_bytes));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stream->stall_limit.count()));
    if (stream->keep_going) {
      curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
      curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    }
  }
  if (request.body) {
    const char* data = request.body->empty() ? "" : request.body->data();
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, data);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method != "POST" || !request.body) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode code = curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  long connect_status = 0;
  curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &connect_status);
  // Pooled handles keep their connections and DNS share, and no pointer into this frame.
  curl_easy_reset(e);
  shared_->give_back(e);

  if (t.head_done || (code == CURLE_OK && status > 0)) {
    t.response.status = static_cast<unsigned>(status);
    if (code != CURLE_OK && !t.response.body_too_large) {
      t.response.body_error = curl_easy_strerror(code);
    }
    return std::move(t.response);
  }
  if (code == CURLE_OK) return std::unexpected(HttpFailure{false, "no response"});
  const bool refused_tunnel = connect_status >= 300 && connect_status <= 599;
  return std::unexpected(HttpFailure{!t.request_sent && is_connect_code(code),
                                     curl_easy_strerror(code),
                                     refused_tunnel ? static_cast<unsigned>(connect_status) : 0u});
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, value] : headers) {
    if (n == name) return value;
  }
  return std::nullopt;
}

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

std::expected<std::shared_ptr<const HttpClient>, std::string> build(
    const HttpClient::Settings& settings) {
  auto client = HttpClient::create(settings);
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
  auto client = build({.use_proxy_variables = true, .connect_timeout = std::chrono::seconds(20)});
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
  return build({.use_proxy_variables = false, .connect_timeout = std::chrono::seconds(15)});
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
