#include "net/blocking_http_client.h"

#include <curl/curl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <mutex>

#include "net/curl_easy.h"
#include "net/tls.h"

namespace kesu::proxy {

namespace {

using Clock = std::chrono::steady_clock;

// Idle handles kept per client (each keeps its own few connections).
constexpr std::size_t kMaxIdleHandles = 8;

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
  BlockingHttpResponse response;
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

}  // namespace

struct BlockingHttpClient::Shared {
  Settings settings;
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
                                [&](const Idle& i) { return now - i.since < settings.max_idle; });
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

BlockingHttpClient::BlockingHttpClient(std::unique_ptr<Shared> shared)
    : shared_(std::move(shared)) {}
BlockingHttpClient::~BlockingHttpClient() = default;

std::expected<std::shared_ptr<const BlockingHttpClient>, std::string> BlockingHttpClient::create(
    Settings settings) {
  curl_global_init_once();
  auto shared = std::make_unique<Shared>();
  shared->settings = std::move(settings);
  shared->trust = shared_tls_trust_store();
  if (!shared->trust) return std::unexpected(std::string("cannot make a certificate store"));
  shared->share = curl_share_init();
  if (!shared->share) return std::unexpected(std::string("curl_share_init failed"));
  for (auto code : {curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock),
                    curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock),
                    curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get()),
                    curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS)}) {
    if (code != CURLSHE_OK) return std::unexpected(std::string(curl_share_strerror(code)));
  }
  return std::shared_ptr<const BlockingHttpClient>(new BlockingHttpClient(std::move(shared)));
}

std::string BlockingHttpClient::proxy_for(std::string_view url) const {
  const auto& kind = shared_->settings.proxy.kind;
  if (const auto* fixed = std::get_if<HttpProxyMode::Fixed>(&kind)) return fixed->url;
  if (const auto* env = std::get_if<HttpProxyMode::Environment>(&kind))
    return environment_proxy_for(*env, url);
  return {};
}

std::expected<BlockingHttpResponse, HttpError> BlockingHttpClient::send(
    const BlockingHttpRequest& request) const {
  return perform(request, nullptr);
}

std::expected<BlockingHttpResponse, HttpError> BlockingHttpClient::send(
    const BlockingHttpRequest& request, const HttpBodyStream& stream) const {
  return perform(request, &stream);
}

std::expected<BlockingHttpResponse, HttpError> BlockingHttpClient::perform(
    const BlockingHttpRequest& request, const HttpBodyStream* stream) const {
  using Kind = HttpError::Kind;
  if (request.build_error)
    return std::unexpected(HttpError{Kind::invalid_request, *request.build_error});
  HeaderList headers;
  for (const auto& h : request.headers) {
    if (!headers.append(h.name, h.value.view()))
      return std::unexpected(HttpError{Kind::transfer, "out of memory"});
  }
  if (!headers.append("Expect", ""))
    return std::unexpected(HttpError{Kind::transfer, "out of memory"});

  CURL* e = shared_->take();
  if (!e) return std::unexpected(HttpError{Kind::transfer, "curl_easy_init failed"});
  Transfer t;
  t.max_body_bytes = request.max_body_bytes;
  t.stream = stream;
  t.easy = e;
  const std::string proxy = proxy_for(request.url);
  // A stream ends on a stall instead of a whole-request limit, unless the request sets one.
  const std::chrono::milliseconds total_limit = request.timeout ? *request.timeout
                                                : stream        ? std::chrono::milliseconds(0)
                                                                : shared_->settings.total_limit;

  curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set_common_easy_options(e, {.url = request.url.c_str(),
                              .proxy = proxy.c_str(),
                              .connect_limit = shared_->settings.connect_limit,
                              .total_limit = total_limit,
                              .max_idle = shared_->settings.max_idle,
                              .trust = shared_->trust,
                              .headers = headers.list,
                              .sent = &t.request_sent});
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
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
  std::optional<HttpError> failure;
  if (code != CURLE_OK) failure = easy_failure(e, code, t.request_sent);
  // Pooled handles keep their connections and DNS share, and no pointer into this frame.
  curl_easy_reset(e);
  shared_->give_back(e);

  if (t.head_done || (code == CURLE_OK && status > 0)) {
    t.response.status = static_cast<unsigned>(status);
    if (failure && !t.response.body_too_large) t.response.body_error = std::move(failure->message);
    return std::move(t.response);
  }
  if (!failure) return std::unexpected(HttpError{Kind::transfer, "no response"});
  return std::unexpected(std::move(*failure));
}

std::optional<std::string_view> BlockingHttpResponse::header(std::string_view name) const {
  for (const auto& [n, value] : headers) {
    if (n == name) return value;
  }
  return std::nullopt;
}

}  // namespace kesu::proxy
