#include "device-agent/relay/direct_request.h"

#include "base/async/select.h"
#include "device-agent/relay/direct_images.h"
#include "net/http_client.h"
#include "net/proxy_choice.h"
#include "net/route_memory.h"

namespace kesu::device_agent::relay {

namespace async = base::async;
using Message = protocol::RelayClientMessage;

bool usable_header_value(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

namespace {

asio::awaitable<void> refuse(const RelaySender& sender, std::uint64_t stream,
                             std::string_view code) {
  Message refused{Message::DirectRefused{stream, std::string(code)}};
  (void)co_await relay_queue(sender, relay_text_message(refused));
}

asio::awaitable<void> ended(const RelaySender& sender, std::uint64_t stream, bool complete) {
  Message end{Message::DirectEnded{stream, complete}};
  (void)co_await relay_queue(sender, relay_text_message(end));
}

std::optional<std::string> usable_header(const proxy::HttpStream& response, std::string_view name) {
  for (const auto& [key, value] : response.headers())
    if (key == name) return usable_header_value(value) ? std::optional(value) : std::nullopt;
  return std::nullopt;
}

// How one attempt ended.
struct Attempt {
  enum class Kind { headers, timeout, network_change, connect_error, other_error };
  Kind kind = Kind::other_error;
  proxy::HttpStream response;
};

// Stops the request's task when the attempt is left early (a lost race, the task stopped).
struct AbortOnExit {
  async::Task<std::expected<proxy::HttpStream, proxy::HttpError>>& task;
  ~AbortOnExit() { task.abort(); }
};

asio::awaitable<Attempt> attempt(async::Runtime& runtime, proxy::HttpClient& client,
                                 std::string url, const base::SecretString& authorization,
                                 std::string body, Clock::time_point header_deadline,
                                 network::NetworkGeneration& network) {
  proxy::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("Authorization", std::string(authorization.view()));
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  auto open = client.open(std::move(request));
  auto task = runtime.spawn(std::move(open));
  AbortOnExit guard{task};
  auto ex = co_await asio::this_coro::executor;
  auto race = async::select(task.join(), async::sleep_until(ex, header_deadline),
                            network::wait_for_network_change(network));
  auto which = co_await std::move(race);
  Attempt result;
  switch (which.index()) {
    case 0: {
      auto joined = std::move(std::get<0>(which));
      if (!joined) break;
      if (!*joined) {
        if (joined->error().kind == proxy::HttpError::Kind::connect)
          result.kind = Attempt::Kind::connect_error;
        break;
      }
      result.kind = Attempt::Kind::headers;
      result.response = std::move(**joined);
      break;
    }
    case 1:
      result.kind = Attempt::Kind::timeout;
      break;
    case 2:
      // A closed watch is no change: the attempt cannot tell; it counts as another error.
      result.kind = std::get<2>(which) ? Attempt::Kind::network_change : Attempt::Kind::other_error;
      break;
  }
  co_return result;
}

}  // namespace

asio::awaitable<void> direct_request_task(async::Runtime& runtime,
                                          protocol::RelayServerMessage::DirectOpen open,
                                          StreamInput input,
                                          std::shared_ptr<const DirectContext> context,
                                          RelaySender sender) {
  const auto stream = open.stream;
  // 1, 2. Path and size, before any template byte is read.
  if (open.path != kDirectPath) co_return co_await refuse(sender, stream, "path_not_allowed");
  if (open.template_bytes > kMaxTemplateBytes)
    co_return co_await refuse(sender, stream, "template_too_large");

  // 3. The template, whole chunks as they come.
  std::string template_bytes;
  template_bytes.reserve(open.template_bytes);
  {
    StreamInput taken = std::move(input);
    while (template_bytes.size() < open.template_bytes) {
      auto chunk = co_await stream_input_recv(taken);
      if (!chunk) co_return co_await refuse(sender, stream, "template_incomplete");
      template_bytes.append(*chunk);
    }
  }  // the input goes: later frames of the stream are not read
  if (template_bytes.size() != open.template_bytes)
    co_return co_await refuse(sender, stream, "template_incomplete");

  // 4. The images, on the blocking pool.
  auto rebuild = [body = std::move(template_bytes), images = std::move(open.images),
                  frames = context->frames]() -> std::expected<std::string, std::string> {
    if (!frames) return std::unexpected(std::string("frame_not_held"));
    return rebuild_direct_body(body, images, *frames);
  };
  auto job = runtime.spawn_blocking(std::move(rebuild));
  auto rebuilt = co_await job.join();
  if (!rebuilt) co_return co_await refuse(sender, stream, "image_rebuild_failed");
  if (!*rebuilt) co_return co_await refuse(sender, stream, rebuilt->error());
  std::string body = std::move(**rebuilt);
  const std::uint64_t upload_bytes = body.size();

  // 5, 6. Address and clients.
  std::string url = context->provider_base_url + std::string(kDirectPath);
  auto network = context->network;
  (void)network.generation.borrow_and_update();
  auto clients = proxy::direct_client_for(*context->clients, url);
  std::shared_ptr<proxy::HttpClient> first = clients.primary, second = clients.proxied;
  if (clients.proxy_first && second) std::swap(first, second);
  std::optional<std::string> body_copy;
  if (second) body_copy = body;

  // 7, 8. The first attempt, then one retry on the other route after a connect error.
  const auto start = Clock::now();
  auto outcome = co_await attempt(runtime, *first, url, open.authorization, std::move(body),
                                  start + context->header_limit, network);
  if (outcome.kind == Attempt::Kind::connect_error && second && body_copy) {
    outcome = co_await attempt(runtime, *second, url, open.authorization, std::move(*body_copy),
                               Clock::now() + context->header_limit, network);
    if (outcome.kind == Attempt::Kind::headers && !proxy::url_host_is_loopback(url) && clients.host)
      proxy::record_proxy_outcome(*clients.host, !clients.proxy_first);
  }
  // 10. The Authorization value is not needed any more.
  open.authorization = base::SecretString();

  // 11. Outcome.
  const bool loopback = proxy::url_host_is_loopback(url);
  switch (outcome.kind) {
    case Attempt::Kind::network_change:
      proxy::clear_direct_client_cache(*context->clients);
      co_return co_await ended(sender, stream, false);
    case Attempt::Kind::timeout:
    case Attempt::Kind::other_error:
      if (!loopback) proxy::clear_direct_client_cache(*context->clients);
      co_return co_await ended(sender, stream, false);
    case Attempt::Kind::connect_error:
      if (!loopback) proxy::clear_direct_client_cache(*context->clients);
      co_return co_await refuse(sender, stream, kProviderUnreachable);
    case Attempt::Kind::headers:
      break;
  }
  auto& response = outcome.response;
  Message::DirectHead head;
  head.stream = stream;
  head.status = static_cast<std::uint16_t>(response.status());
  head.content_type = usable_header(response, "content-type");
  head.request_id = usable_header(response, "x-request-id");
  if (!head.request_id) head.request_id = usable_header(response, "request-id");
  head.upload_bytes = upload_bytes;
  head.ms_until_headers = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  Message head_message{std::move(head)};
  if (!co_await relay_queue(sender, relay_text_message(head_message))) co_return;

  // 12. The body, forwarded as it arrives, each part in frames of at most 64 KiB.
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto race = async::select(response.next(), async::sleep_for(ex, context->body_idle_limit));
    auto which = co_await std::move(race);
    if (which.index() == 1) co_return co_await ended(sender, stream, false);
    auto part = std::move(std::get<0>(which));
    if (!part) co_return co_await ended(sender, stream, false);
    if (!*part) co_return co_await ended(sender, stream, true);
    const std::string& data = **part;
    for (std::size_t at = 0; at < data.size(); at += kMaxFrameData) {
      const auto n = std::min(kMaxFrameData, data.size() - at);
      auto frame = relay_binary_frame(stream, std::span(data.data() + at, n));
      if (!co_await relay_queue(sender, std::move(frame))) co_return;
    }
  }
}

}  // namespace kesu::device_agent::relay
