#include "device-agent/remote/transport.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "base/async/optional_branch.h"
#include "base/async/select.h"

namespace kesu::device_agent::remote {
namespace {

namespace http = proxy::beast::http;
using base::async::maybe;
using base::async::select;
using ConnectResult = std::expected<link::DeviceChannel, proxy::WsConnectError>;

// A web page (a proxy's, a captive portal's) rather than the service's own answer.
bool names_web_page(std::string_view content_type) {
  std::string lower;
  lower.reserve(content_type.size());
  for (char c : content_type) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return false;
    lower.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : c);
  }
  return lower.find("text/html") != std::string::npos ||
         lower.find("application/xhtml") != std::string::npos;
}

// One attempt as a task of its own, so that the session can race it against its stop signals
// (a task's result must be default-constructible: hence the optional).
asio::awaitable<std::optional<ConnectResult>> connect_attempt(
    base::async::Runtime& runtime, std::string url,
    std::shared_ptr<const device_link::SecretToken> token) {
  co_return co_await open_remote_socket(runtime, std::move(url), *token, kReconnectAttemptLimit);
}

// Aborts the attempt when the session stops waiting for it (an end, a network change, the
// session's own cancellation); harmless once it has finished.
struct AbortAttempt {
  const base::async::Task<std::optional<ConnectResult>>& task;
  ~AbortAttempt() { task.abort(); }
};

bool told_to_end(const RemoteTaskContext& context, const ReasonReceiver& group,
                 const ReasonReceiver& stop) {
  return context.controls->stop_requested->load() || group.borrow().has_value() ||
         stop.borrow().has_value();
}

}  // namespace

bool valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

std::chrono::milliseconds reconnect_delay(std::uint32_t attempt) {
  return kReconnectDelays[std::min<std::size_t>(attempt, kReconnectDelays.size() - 1)];
}

std::expected<std::string, std::string> remote_ws_url(std::string_view endpoint,
                                                      bool allow_loopback_development,
                                                      std::string_view session_id) {
  if (!valid_session_id(session_id)) return std::unexpected(std::string("invalid_session_id"));
  auto url = device_link::validate_endpoint(endpoint, allow_loopback_development);
  if (!url) return std::unexpected(std::string("invalid_remote_endpoint"));
  std::string out = url->origin();
  out += "/v1/remote/ws/";
  out += session_id;
  out += "?role=desktop";
  return out;
}

proxy::WsSettings remote_ws_settings() {
  proxy::WsSettings settings;
  settings.read_message_max = kRemoteMessageMax;
  settings.write_buffer_bytes = kRemoteSocketBuffer;
  return settings;
}

bool is_final_ws_refusal(const proxy::WsConnectError& error) {
  const auto* refused = std::get_if<proxy::WsConnectError::WebSocket>(&error.kind);
  if (!refused || !refused->reply) return false;
  const auto& reply = *refused->reply;
  switch (reply.result_int()) {
    case 401:
    case 403:
    case 404:
    case 410:
      break;
    default:
      return false;
  }
  const auto type = reply.find(http::field::content_type);
  if (type == reply.end()) return true;
  return !names_web_page(std::string_view(type->value().data(), type->value().size()));
}

asio::awaitable<ConnectResult> open_remote_socket(base::async::Runtime& runtime, std::string url,
                                                  const device_link::SecretToken& token,
                                                  std::chrono::nanoseconds limit) {
  auto authorization = base::SecretString::from("Bearer ");
  authorization.append(token.expose());
  auto connected =
      co_await proxy::connect_websocket(runtime, std::move(url), std::move(authorization), limit,
                                        remote_ws_settings(), /*proxy_loopback=*/false);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  co_return link::DeviceChannel(runtime.executor(), std::move(*connected));
}

asio::awaitable<Reopened> reopen_remote_socket(const RemoteTaskContext& context,
                                               std::string session_id, ReasonReceiver& group,
                                               ReasonReceiver& stop,
                                               network::NetworkGeneration& network,
                                               bool network_watching) {
  Reopened out;
  auto url = remote_ws_url(context.endpoint, context.allow_loopback_development, session_id);
  if (!url) co_return out;
  const auto ex = co_await asio::this_coro::executor;
  auto network_change = [&] {
    return maybe(network_watching ? std::optional(network::wait_for_network_change(network))
                                  : std::nullopt);
  };
  std::uint32_t attempt = 0;
  for (;;) {
    if (told_to_end(context, group, stop)) co_return out;
    // A change from now on starts the attempts over.
    if (network_watching) network.generation.mark_unchanged();
    auto task = context.runtime->spawn(connect_attempt(*context.runtime, *url, context.token));
    const AbortAttempt abort_attempt{task};
    auto which = co_await select(context.controls->wait_until_true(), group.changed(),
                                 stop.changed(), network_change(), task.join());
    switch (which.index()) {
      case 0:
      case 1:
      case 2:
        co_return out;
      case 3:
        if (std::get<3>(which)) {
          attempt = 0;
          continue;
        }
        network_watching = false;  // closed: this attempt counts as failed, not finally
        out.network_closed = true;
        task.abort();
        break;
      case 4: {
        auto& joined = std::get<4>(which);
        if (joined && *joined && **joined) {
          out.socket.emplace(std::move(**joined).value());
          co_return out;
        }
        if (joined && *joined && is_final_ws_refusal((**joined).error())) co_return out;
        break;
      }
    }
    // The delay before the next attempt; a network change cuts it short.
    const auto until = std::chrono::steady_clock::now() + reconnect_delay(attempt);
    attempt = std::min<std::uint32_t>(attempt + 1, kReconnectDelays.size() - 1);
    for (bool waiting = true; waiting;) {
      auto waited =
          co_await select(context.controls->wait_until_true(), group.changed(), stop.changed(),
                          network_change(), base::async::sleep_until(ex, until));
      switch (waited.index()) {
        case 0:
        case 1:
        case 2:
          co_return out;
        case 3:
          if (std::get<3>(waited)) {
            attempt = 0;
            waiting = false;
          } else {
            network_watching = false;
            out.network_closed = true;
          }
          break;
        default:
          waiting = false;
          break;
      }
    }
  }
}

}  // namespace kesu::device_agent::remote
