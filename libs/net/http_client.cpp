#include "net/http_client.h"

#include <curl/curl.h>

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <functional>
#include <mutex>

#include "base/secret.h"
#include "base/text.h"
#include "base/url/url.h"
#include "net/curl_easy.h"
#include "net/tls.h"

namespace kesu::proxy {

namespace {
// Header lists may hold credentials: their text is wiped before libcurl frees it.
void free_wiped(curl_slist* list) {
  for (auto* l = list; l; l = l->next) {
    if (l->data) base::secure_wipe(l->data, std::strlen(l->data));
  }
  curl_slist_free_all(list);
}
}  // namespace

// What a streamed transfer and its reader share. The transfer side runs on the client's strand;
// the reader takes events from the channel and lowers `pending` (see the pause rule in Next).
struct HttpStreamState {
  struct Event {
    enum class Kind { head, data, end, error };
    Kind kind = Kind::end;
    std::string data;
    HttpError error;
  };
  HttpStreamState() {
    auto [t, r] = base::async::unbounded_channel<Event>();
    tx.emplace(std::move(t));
    rx.emplace(std::move(r));
  }
  std::shared_ptr<HttpClient> client;
  std::weak_ptr<HttpClient::Transfer> transfer;
  // Written on the strand before the head event is queued; read by the reader after it.
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::uint64_t> content_length;
  bool head_sent = false;  // strand only
  std::optional<base::async::UnboundedSender<Event>> tx;
  std::optional<base::async::Receiver<Event>> rx;
  std::atomic<std::size_t> pending{0};  // data bytes queued and not yet taken
  std::atomic<bool> paused{false};
  std::optional<Event> held;  // reader only: an event taken while joining data, given next
  // Strand only: the data libcurl handed over during one socket event, queued as one part when
  // the event has been handled, so that a part is what one readiness of the socket brought.
  std::string batch;
};

struct HttpClient::Transfer {
  std::shared_ptr<HttpClient> client;       // kept alive while the transfer runs
  std::shared_ptr<HttpStreamState> stream;  // set for a streamed transfer
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  HttpResponse response;
  std::string body;  // the request body: libcurl reads it in place
  std::size_t max_response_bytes = 0;
  bool too_large = false;
  bool sent = false;  // the request went out
  // The waiter's completion: operation_aborted for a cancelled request, else the result.
  std::move_only_function<void(boost::system::error_code, HttpResult)> complete;

  // Lets go of the easy handle (taking it out of the multi handle when it is in one), the
  // header list and the client. The caller, a handler of the client, still holds a reference.
  void release(CURLM* multi) {
    if (easy) {
      if (multi) curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
    free_wiped(headers);
    easy = nullptr;
    headers = nullptr;
    client.reset();
  }
};

struct HttpClient::SocketWatch {
  explicit SocketWatch(asio::posix::stream_descriptor d) : descriptor(std::move(d)) {}
  asio::posix::stream_descriptor descriptor;
  int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false, writing = false;
  bool removed = false;
};

namespace {

// For a streamed transfer the connect failures are told apart from later ones: a connect that ran
// out of time, a SOCKS failure and a proxy that refused the tunnel are connect failures too.
HttpError stream_failure(CURL* easy, CURLcode code, bool sent) {
  HttpError error = easy_failure(easy, code, sent);
  long tunnel_status = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &tunnel_status);
  curl_off_t connected_after = 0;
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected_after);
  if (error.kind == HttpError::Kind::proxy ||
      (tunnel_status != 0 && (tunnel_status < 200 || tunnel_status > 299)) ||
      (code == CURLE_OPERATION_TIMEDOUT && connected_after == 0)) {
    error.kind = HttpError::Kind::connect;
  }
  return error;
}

void send_event(HttpStreamState& s, HttpStreamState::Event::Kind kind, std::string data = {},
                HttpError error = {}) {
  HttpStreamState::Event event;
  event.kind = kind;
  event.data = std::move(data);
  event.error = std::move(error);
  (void)s.tx->send(std::move(event));
}

// The head of a streamed transfer, once: the final status and its headers.
// The data gathered during one socket event, as one part.
void flush_batch(HttpStreamState& s) {
  if (s.batch.empty()) return;
  s.pending += s.batch.size();
  send_event(s, HttpStreamState::Event::Kind::data, std::exchange(s.batch, {}));
}

void send_head(HttpStreamState& s, CURL* easy, const HttpResponse& response) {
  if (s.head_sent) return;
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t length = -1;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  s.status = static_cast<unsigned>(status);
  s.headers = response.headers;
  if (length >= 0) s.content_length = static_cast<std::uint64_t>(length);
  s.head_sent = true;
  send_event(s, HttpStreamState::Event::Kind::head);
}

}  // namespace

bool is_usable_proxy_url(std::string_view url) {
  auto parsed = base::url::Url::parse(url);
  if (!parsed || !parsed->host() || parsed->host()->empty()) return false;
  const auto s = parsed->scheme();
  return s == "http" || s == "https" || s == "socks5" || s == "socks5h";
}

std::string environment_proxy_for(const HttpProxyMode::Environment& mode, std::string_view url) {
  auto parsed = base::url::Url::parse(url);
  if (!parsed || !parsed->host()) return {};
  if (host_bypasses_proxy(*parsed->host(), std::nullopt, mode.no_proxy)) return {};
  // Indexes into the fixed order HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy, ALL_PROXY,
  // all_proxy.
  static constexpr std::array<std::size_t, 4> kHttps{0, 1, 4, 5}, kHttp{2, 3, 4, 5};
  const auto& order = parsed->scheme() == "https" ? kHttps : kHttp;
  for (auto i : order) {
    if (!mode.vars[i]) continue;
    const auto value = base::text::trim(*mode.vars[i]);
    if (value.empty()) continue;
    if (value.find("://") != std::string_view::npos) return std::string(value);
    return "http://" + std::string(value);
  }
  return {};
}

HttpClient::HttpClient(asio::any_io_executor ex, HttpProxyMode mode, HttpClientOptions options)
    : strand_(asio::make_strand(ex)), mode_(std::move(mode)), options_(options), timer_(strand_) {}

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(
    asio::any_io_executor ex, HttpProxyMode mode, HttpClientOptions options) {
  curl_global_init_once();
  std::shared_ptr<HttpClient> client(new HttpClient(std::move(ex), std::move(mode), options));
  client->trust_ = shared_tls_trust_store();
  if (!client->trust_) return std::unexpected(std::string("cannot make a certificate store"));
  CURLM* multi = curl_multi_init();
  if (!multi) return std::unexpected(std::string("curl_multi_init failed"));
  client->multi_ = multi;
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &HttpClient::on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, client.get());
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &HttpClient::on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, client.get());
  return client;
}

HttpClient::~HttpClient() {
  if (multi_) {
    auto* multi = static_cast<CURLM*>(multi_);
    // Running transfers keep their client alive: none is left here.
    // Nobody is told of the pooled connections closing: the descriptors are let go first.
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
    for (auto& [fd, watch] : sockets_) {
      watch->removed = true;
      watch->descriptor.release();
    }
    sockets_.clear();
    curl_multi_cleanup(multi);
  }
  if (trust_) X509_STORE_free(trust_);
}

// Not a coroutine: the initiation is handed to async_initiate as a named object, never as a
// temporary inside a co_await (g++ 12 may destroy such a temporary twice).
asio::awaitable<HttpResult> HttpClient::send(HttpRequest request) {
  auto initiation = [self = shared_from_this()](auto handler, HttpRequest request) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto work = asio::prefer(asio::get_associated_executor(handler, self->strand_),
                             asio::execution::outstanding_work.tracked);
    auto transfer = std::make_shared<Transfer>();
    transfer->complete = [handler = std::move(handler), work, slot](boost::system::error_code ec,
                                                                    HttpResult r) mutable {
      asio::post(work, [handler = std::move(handler), ec, r = std::move(r), slot]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(handler)(ec, std::move(r));
      });
    };
    if (slot.is_connected()) {
      slot.assign([self, weak = std::weak_ptr<Transfer>(transfer)](asio::cancellation_type) {
        asio::post(self->strand_, [self, weak] {
          if (auto t = weak.lock()) self->cancel(t);
        });
      });
    }
    self->initiate(std::move(request), std::move(transfer));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&,
                              void(boost::system::error_code, HttpResult)>(
      std::move(initiation), asio::use_awaitable, std::move(request));
}

asio::awaitable<std::expected<HttpStream, HttpError>> HttpClient::open(HttpRequest request) {
  auto state = std::make_shared<HttpStreamState>();
  state->client = shared_from_this();
  auto transfer = std::make_shared<Transfer>();
  transfer->stream = state;
  state->transfer = transfer;
  HttpStream stream(state);  // dropped (a failure, a cancelled wait): the transfer goes
  initiate(std::move(request), std::move(transfer));
  auto first = co_await state->rx->recv();
  using Kind = HttpStreamState::Event::Kind;
  if (!first || first->kind == Kind::end)
    co_return std::unexpected(HttpError{HttpError::Kind::transfer, "no response"});
  if (first->kind == Kind::error) co_return std::unexpected(std::move(first->error));
  co_return std::move(stream);
}

void HttpClient::resume_stream(void* easy) {
  auto it = transfers_.find(easy);
  if (it == transfers_.end()) return;
  curl_easy_pause(static_cast<CURL*>(easy), CURLPAUSE_CONT);
  flush_stream_batches();
  finish_done_transfers();
}

void HttpClient::flush_stream_batches() {
  for (auto& [easy, t] : transfers_)
    if (t->stream) flush_batch(*t->stream);
}

void HttpClient::abandon_stream(void* easy) {
  auto it = transfers_.find(easy);
  if (it == transfers_.end()) return;
  auto t = it->second;
  cancel(t);
}

HttpStream::HttpStream(std::shared_ptr<HttpStreamState> state) : state_(std::move(state)) {}

HttpStream& HttpStream::operator=(HttpStream&& other) noexcept {
  if (this != &other) {
    HttpStream dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

HttpStream::~HttpStream() {
  if (!state_) return;
  auto client = state_->client;
  asio::post(client->strand_, [client, weak = state_->transfer] {
    if (auto t = weak.lock(); t && t->easy) client->abandon_stream(t->easy);
  });
}

unsigned HttpStream::status() const {
  return state_->status;
}

const std::vector<std::pair<std::string, std::string>>& HttpStream::headers() const {
  return state_->headers;
}

std::optional<std::uint64_t> HttpStream::content_length() const {
  return state_->content_length;
}

HttpStream::Next::Next(std::shared_ptr<HttpStreamState> s) : state_(std::move(s)) {}

std::optional<HttpStream::Part> HttpStream::Next::poll() {
  using Kind = HttpStreamState::Event::Kind;
  auto take = [this]() -> std::expected<HttpStreamState::Event, base::async::TryRecvError> {
    if (state_->held) {
      auto event = std::move(*state_->held);
      state_->held.reset();
      return event;
    }
    return state_->rx->try_recv();
  };
  // Everything that arrived so far makes one part, up to the window.
  std::optional<std::string> data;
  for (;;) {
    auto got = take();
    if (!got) {
      if (data) break;
      if (got.error() == base::async::TryRecvError::empty) return std::nullopt;
      return Part(std::unexpect, HttpError{HttpError::Kind::transfer, "stream ended"});
    }
    if (got->kind == Kind::head) continue;
    if (got->kind != Kind::data) {
      if (data) {
        state_->held = std::move(*got);
        break;
      }
      if (got->kind == Kind::end) return Part(std::nullopt);
      return Part(std::unexpect, std::move(got->error));
    }
    if (!data)
      data.emplace(std::move(got->data));
    else
      data->append(got->data);
    if (data->size() >= HttpStream::kStreamWindow) break;
  }
  state_->pending -= data->size();
  if (state_->paused.exchange(false)) {
    auto client = state_->client;
    asio::post(client->strand_, [client, weak = state_->transfer] {
      if (auto t = weak.lock(); t && t->easy) client->resume_stream(t->easy);
    });
  }
  return Part(std::move(*data));
}

struct HttpStream::Next::Armed {
  base::async::Receiver<HttpStreamState::Event>::Recv recv;
};

void HttpStream::Next::arm(const std::shared_ptr<base::async::Waker>& w) {
  if (!armed_) armed_ = std::make_shared<Armed>(Armed{state_->rx->recv()});
  armed_->recv.arm(w);
}

void HttpStream::Next::disarm() {
  if (armed_) armed_->recv.disarm();
  armed_.reset();
}

void HttpClient::initiate(HttpRequest request, std::shared_ptr<Transfer> transfer) {
  asio::post(strand_, [self = shared_from_this(), transfer = std::move(transfer),
                       request = std::move(request)]() mutable {
    self->begin(transfer, std::move(request));
  });
}

void HttpClient::begin(const std::shared_ptr<Transfer>& t, HttpRequest request) {
  auto refuse = [&](HttpError::Kind kind, std::string message) {
    for (auto& header : request.headers)
      base::secure_wipe(header.second.data(), header.second.size());
    t->release(nullptr);
    if (t->stream)
      send_event(*t->stream, HttpStreamState::Event::Kind::error, {},
                 HttpError{kind, std::move(message)});
    else
      t->complete({}, std::unexpected(HttpError{kind, std::move(message)}));
  };
  CURL* e = curl_easy_init();
  if (!e) return refuse(HttpError::Kind::transfer, "curl_easy_init failed");
  t->client = shared_from_this();
  t->easy = e;
  t->max_response_bytes = request.max_response_bytes;
  t->body = std::move(request.body);

  std::string proxy;
  if (const auto* fixed = std::get_if<HttpProxyMode::Fixed>(&mode_.kind)) proxy = fixed->url;
  if (const auto* env = std::get_if<HttpProxyMode::Environment>(&mode_.kind))
    proxy = environment_proxy_for(*env, request.url);

  for (const auto& [name, value] : request.headers) {
    // libcurl drops a header given as "Name:"; "Name;" is its way of sending it empty.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    auto* next = curl_slist_append(t->headers, line.c_str());
    base::secure_wipe(line.data(), line.size());
    if (!next) return refuse(HttpError::Kind::transfer, "out of memory");
    t->headers = next;
  }
  if (request.authorization) {
    auto line = base::SecretString::from("Authorization: ");
    line.append(request.authorization->view());
    line.append(std::string_view("\0", 1));  // libcurl copies a C string
    auto* next = curl_slist_append(t->headers, line.data());
    if (!next) return refuse(HttpError::Kind::transfer, "out of memory");
    t->headers = next;
  }
  if (auto* next = curl_slist_append(t->headers, "Expect:")) t->headers = next;
  // The request's own copies may hold credentials too: wiped once libcurl has its list.
  for (auto& header : request.headers)
    base::secure_wipe(header.second.data(), header.second.size());

  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  set_common_easy_options(e, {.url = request.url.c_str(),
                              .proxy = proxy.c_str(),
                              .connect_limit = request.connect_limit,
                              .total_limit = request.total_limit,
                              .max_idle = options_.max_idle,
                              .trust = trust_,
                              .headers = t->headers,
                              .sent = &t->sent});
  curl_easy_setopt(
      e, CURLOPT_WRITEFUNCTION,
      +[](char* data, std::size_t size, std::size_t count, void* user) -> std::size_t {
        auto* tr = static_cast<Transfer*>(user);
        const std::size_t n = size * count;
        if (tr->stream) {
          auto& s = *tr->stream;
          send_head(s, tr->easy, tr->response);
          if (n == 0) return 0;
          // Paused first, then the window looked at: a reader that takes data in between sees
          // the flag and resumes the transfer (both atomics are sequentially consistent).
          s.paused = true;
          if (s.pending.load() + s.batch.size() >= HttpStream::kStreamWindow)
            return CURL_WRITEFUNC_PAUSE;
          s.paused = false;
          s.batch.append(data, n);
          return n;
        }
        if (tr->response.body.size() + n > tr->max_response_bytes) {
          tr->too_large = true;
          return 0;
        }
        tr->response.body.append(data, n);
        return n;
      });
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(
      e, CURLOPT_HEADERFUNCTION,
      +[](char* data, std::size_t size, std::size_t count, void* user) -> std::size_t {
        auto* tr = static_cast<Transfer*>(user);
        const std::size_t n = size * count;
        std::string_view line(data, n);
        if (tr->stream && (line == "\r\n" || line == "\n")) {
          long status = 0;
          curl_easy_getinfo(tr->easy, CURLINFO_RESPONSE_CODE, &status);
          if (status >= 200) send_head(*tr->stream, tr->easy, tr->response);
          return n;
        }
        if (line.starts_with("HTTP/")) {
          tr->response.headers.clear();  // a new response (after 100 Continue, say)
          return n;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return n;
        std::string name(base::text::trim(line.substr(0, colon)));
        for (char& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        tr->response.headers.emplace_back(std::move(name),
                                          std::string(base::text::trim(line.substr(colon + 1))));
        return n;
      });
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());

  if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || !t->body.empty()) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    if (request.method != "POST")
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (curl_multi_add_handle(static_cast<CURLM*>(multi_), e) != CURLM_OK)
    return refuse(HttpError::Kind::transfer, "curl_multi_add_handle failed");
  transfers_.emplace(e, t);
}

void HttpClient::cancel(const std::shared_ptr<Transfer>& t) {
  auto it = transfers_.find(t->easy);
  if (it == transfers_.end()) return;
  transfers_.erase(it);
  t->release(static_cast<CURLM*>(multi_));
  // A stream's reader learns of it from its own side (it dropped the stream).
  if (!t->stream)
    t->complete(asio::error::operation_aborted,
                std::unexpected(HttpError{HttpError::Kind::transfer, "request cancelled"}));
}

void HttpClient::finish(const std::shared_ptr<Transfer>& t, int code_value) {
  const auto code = static_cast<CURLcode>(code_value);
  transfers_.erase(t->easy);
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (t->stream) {
    auto& s = *t->stream;
    flush_batch(s);
    if (code == CURLE_OK) {
      send_head(s, t->easy, t->response);
      send_event(s, HttpStreamState::Event::Kind::end);
    } else {
      send_event(s, HttpStreamState::Event::Kind::error, {},
                 stream_failure(t->easy, code, t->sent));
    }
    t->release(static_cast<CURLM*>(multi_));
    return;
  }
  std::optional<HttpError> failure;
  if (code != CURLE_OK) failure = easy_failure(t->easy, code, t->sent);
  t->release(static_cast<CURLM*>(multi_));
  if (t->too_large) {
    t->complete({},
                std::unexpected(HttpError{HttpError::Kind::too_large, "response body too large"}));
  } else if (failure) {
    t->complete({}, std::unexpected(std::move(*failure)));
  } else {
    t->response.status = static_cast<unsigned>(status);
    t->complete({}, std::move(t->response));
  }
}

void HttpClient::finish_done_transfers() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(static_cast<CURLM*>(multi_), &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    const CURLcode code = m->data.result;
    auto it = transfers_.find(m->easy_handle);
    if (it == transfers_.end()) continue;
    auto t = it->second;
    finish(t, code);
  }
}

void HttpClient::socket_action(int socket, int events) {
  int running = 0;
  curl_multi_socket_action(static_cast<CURLM*>(multi_), socket, events, &running);
  flush_stream_batches();
  finish_done_transfers();
}

void HttpClient::arm(const std::shared_ptr<SocketWatch>& watch) {
  const int fd = watch->descriptor.native_handle();
  auto wait = [this, fd, watch](asio::posix::descriptor_base::wait_type type, int flag,
                                bool SocketWatch::*pending, int event) {
    if (!(watch->want & flag) || (*watch).*pending) return;
    (*watch).*pending = true;
    watch->descriptor.async_wait(type, [weak = weak_from_this(), watch, fd, pending,
                                        event](const boost::system::error_code& ec) {
      (*watch).*pending = false;
      auto self = weak.lock();
      if (!self || watch->removed || ec) return;
      self->socket_action(fd, event);
      if (!watch->removed) self->arm(watch);
    });
  };
  wait(asio::posix::descriptor_base::wait_read, CURL_POLL_IN, &SocketWatch::reading,
       CURL_CSELECT_IN);
  wait(asio::posix::descriptor_base::wait_write, CURL_POLL_OUT, &SocketWatch::writing,
       CURL_CSELECT_OUT);
}

int HttpClient::on_socket(void*, int socket, int what, void* client_data, void*) {
  auto* self = static_cast<HttpClient*>(client_data);
  auto it = self->sockets_.find(socket);
  if (what == CURL_POLL_REMOVE) {
    if (it != self->sockets_.end()) {
      it->second->removed = true;
      it->second->descriptor.release();  // libcurl closes the socket itself
      self->sockets_.erase(it);
    }
    return 0;
  }
  if (it == self->sockets_.end()) {
    auto watch =
        std::make_shared<SocketWatch>(asio::posix::stream_descriptor(self->strand_, socket));
    it = self->sockets_.emplace(socket, std::move(watch)).first;
  }
  it->second->want = what;
  self->arm(it->second);
  return 0;
}

int HttpClient::on_timer(void*, long timeout_ms, void* client_data) {
  auto* self = static_cast<HttpClient*>(client_data);
  if (timeout_ms < 0) {
    self->timer_.cancel();
    return 0;
  }
  self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  self->timer_.async_wait([weak = self->weak_from_this()](const boost::system::error_code& ec) {
    auto client = weak.lock();
    if (!client || ec) return;
    client->socket_action(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

std::shared_ptr<HttpClient> http_client_without_proxy(asio::any_io_executor ex) {
  auto client = HttpClient::create(std::move(ex), {HttpProxyMode::None{}});
  return client ? std::move(*client) : nullptr;
}

std::shared_ptr<HttpClient> http_client_with_proxy(asio::any_io_executor ex,
                                                   const ProxyChoice& choice,
                                                   const ProxyEnvVars& vars,
                                                   std::optional<std::string> no_proxy) {
  HttpProxyMode mode;
  if (std::holds_alternative<ProxyChoice::Direct>(choice.kind)) return nullptr;
  if (std::holds_alternative<ProxyChoice::Environment>(choice.kind))
    mode.kind = HttpProxyMode::Environment{vars, std::move(no_proxy)};
  if (const auto* system = std::get_if<ProxyChoice::System>(&choice.kind)) {
    if (!is_usable_proxy_url(system->url)) return nullptr;
    mode.kind = HttpProxyMode::Fixed{system->url};
  }
  auto client = HttpClient::create(std::move(ex), std::move(mode));
  return client ? std::move(*client) : nullptr;
}

std::shared_ptr<HttpClient> http_client_with_proxy(asio::any_io_executor ex,
                                                   const ProxyChoice& choice) {
  return http_client_with_proxy(std::move(ex), choice, proxy_env_vars(), no_proxy_value());
}

}  // namespace kesu::proxy
