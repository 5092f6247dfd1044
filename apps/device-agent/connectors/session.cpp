#include "device-agent/connectors/session.h"

#include <boost/asio/this_coro.hpp>

#include "base/async/select.h"
#include "base/text.h"
#include "base/json/compact.h"
#include "device-agent/connectors/records.h"

namespace kesu::device_agent::connectors {
namespace {

namespace async = base::async;

constexpr std::string_view kSessionExpired = "connector_session_expired";
constexpr std::string_view kTimedOut = "connector_call_timed_out";

// "initialize" and the initialized notification again, on a transport whose server forgot its
// session; true when both went through.
asio::awaitable<bool> handshake_again(std::shared_ptr<const StartedConnector> connector) {
  std::string method = "initialize";
  json::FreeValue params = initialize_params();
  auto initialized =
      co_await connector_request(*connector->transport, std::move(method), std::move(params));
  if (!initialized) co_return false;
  std::string notification = "notifications/initialized";
  json::FreeValue empty = json::FreeValue::object();
  auto notified =
      co_await connector_notify(*connector->transport, std::move(notification), std::move(empty));
  co_return notified.has_value();
}

asio::awaitable<RpcOutcome> call_tool(std::shared_ptr<const StartedConnector> connector,
                                      json::FreeValue params,
                                      std::shared_ptr<CallProgress> progress) {
  std::string method = "tools/call";
  co_return co_await connector_request(*connector->transport, std::move(method), std::move(params),
                                       std::move(progress));
}

// "tools/call" on the connector; on a server of ours (a child or an HTTP endpoint), given up with
// "connector_call_timed_out" once neither the answer nor a progress notification has come for
// the manager's limit.
asio::awaitable<RpcOutcome> call_tool_within(ConnectorManager& manager,
                                             std::shared_ptr<const StartedConnector> connector,
                                             const json::FreeValue& params) {
  if (std::holds_alternative<BuiltinTransport>(*connector->transport))
    co_return co_await call_tool(std::move(connector), params, nullptr);
  auto progress = std::make_shared<CallProgress>();
  auto call = manager.runtime.spawn(call_tool(std::move(connector), params, progress));
  auto ex = co_await asio::this_coro::executor;
  const auto limit = manager.times.call_limit;
  for (;;) {
    auto which = co_await async::select(call.join(),
                                        async::sleep_until(ex, progress->last() + limit));
    if (which.index() == 0) {
      auto joined = std::move(std::get<0>(which));
      if (!joined) co_return std::unexpected(std::string(kConnectorClosed));
      co_return std::move(*joined);
    }
    if (std::chrono::steady_clock::now() < progress->last() + limit) continue;  // progress came
    call.abort();  // its reply slot goes with it
    co_return std::unexpected(std::string(kTimedOut));
  }
}

}  // namespace

std::vector<std::string_view> content_text_items(const json::FreeValue* content) {
  std::vector<std::string_view> texts;
  if (content == nullptr || !content->is_array()) return texts;
  for (const auto& item : *content) {
    if (!item.is_object()) continue;
    auto text = item.find("text");
    if (text != item.end() && text->is_string())
      texts.emplace_back(text->get_ref<const std::string&>());
  }
  return texts;
}

ShapedResult shape_tool_result(json::FreeValue value) {
  ShapedResult shaped;
  if (value.is_object()) {
    auto flag = value.find("isError");
    shaped.ok = !(flag != value.end() && flag->is_boolean() && flag->get<bool>());
  }
  const std::size_t bytes = base::json::compact(value).size();
  if (bytes <= kMaxResultBytes) {
    shaped.content = std::move(value);
    return shaped;
  }
  const json::FreeValue* content = nullptr;
  if (value.is_object()) {
    auto member = value.find("content");
    if (member != value.end() && member->is_array()) content = &*member;
  }
  // Joined only as far as the kept characters reach.
  std::string text;
  std::size_t kept = 0;
  bool first = true;
  for (std::string_view item : content_text_items(content)) {
    if (kept == kShortenedChars) break;
    if (!first) {
      text += '\n';
      ++kept;
      if (kept == kShortenedChars) break;
    }
    first = false;
    const std::string_view part = base::text::first_scalars(item, kShortenedChars - kept);
    text += part;
    kept += base::text::count_scalars(part);
  }
  json::FreeValue item = json::FreeValue::object();
  item["text"] = std::move(text);
  item["type"] = "text";
  json::FreeValue shortened = json::FreeValue::object();
  shortened["content"] = json::FreeValue::array({std::move(item)});
  shortened["original_bytes"] = bytes;
  shortened["truncated"] = true;
  shaped.content = std::move(shortened);
  return shaped;
}

asio::awaitable<protocol::AppCallResult> app_call_result(
    protocol::AppCall call, std::shared_ptr<ConnectorManager> manager) {
  std::shared_ptr<const StartedConnector> chosen;
  std::string server_tool;
  {
    auto registry = co_await manager->registry.lock();
    for (const auto& connector : *registry) {
      if (connector->tool_names.empty()) continue;
      auto found = connector->tool_names.find(call.tool);
      if (found == connector->tool_names.end()) continue;
      chosen = connector;
      server_tool = found->second;
      break;
    }
  }
  if (!chosen) co_return app_call_error_result(call.call_id, "unknown_tool");

  if (const auto* stdio = std::get_if<StdioTransport>(chosen->transport.get());
      stdio && !(stdio->alive && stdio->alive->load())) {
    (void)manager->runtime.spawn(connector_reload_task(manager));
    co_return app_call_error_result(call.call_id, "connector_closed_reconnecting");
  }

  json::FreeValue params = json::FreeValue::object();
  params["arguments"] = std::move(call.arguments);
  params["name"] = std::move(server_tool);
  // At most 16 calls of one connector in flight; later ones wait in the order they came.
  const auto permit = co_await chosen->calls->acquire();
  auto outcome = co_await call_tool_within(*manager, chosen, params);
  if (!outcome && outcome.error() == kSessionExpired) {
    const auto deadline = std::chrono::steady_clock::now() + manager->times.session_recovery;
    auto ex = co_await asio::this_coro::executor;
    auto handshake = manager->runtime.spawn(handshake_again(chosen));
    auto which = co_await async::select(handshake.join(), async::sleep_until(ex, deadline));
    bool recovered = false;
    if (which.index() == 0) {
      auto joined = std::move(std::get<0>(which));
      recovered = joined && *joined;
    } else {
      handshake.abort();  // the pending handshake is abandoned
    }
    if (recovered) outcome = co_await call_tool_within(*manager, chosen, params);
  }
  if (!outcome) co_return app_call_error_result(call.call_id, std::move(outcome.error()));
  auto shaped = shape_tool_result(std::move(*outcome));
  co_return protocol::AppCallResult{call.call_id, shaped.ok, std::move(shaped.content)};
}

asio::awaitable<void> connector_session(
    protocol::AppCall call, std::shared_ptr<ConnectorManager> manager,
    base::async::Sender<protocol::ControlClientMessage> results) {
  auto result = co_await app_call_result(std::move(call), std::move(manager));
  protocol::ControlClientMessage message{
      protocol::ControlClientMessage::AppResult{std::move(result)}};
  (void)co_await results.send(std::move(message));
}

}  // namespace kesu::device_agent::connectors
