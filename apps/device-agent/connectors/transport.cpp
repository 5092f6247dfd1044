#include "device-agent/connectors/transport.h"

#include "device-agent/builtin_connectors/dispatch.h"

namespace kesu::device_agent::connectors {
namespace {

constexpr std::string_view kClosed = "connector_closed";

// Takes the request's slot out of the table whatever ends the wait (an answer, a failure, the
// caller abandoning the call).
struct SlotGuard {
  PendingTable& pending;
  std::uint64_t id;
  ~SlotGuard() { pending.remove(id); }
};

asio::awaitable<RpcOutcome> stdio_request(StdioTransport& t, std::uint64_t id, std::string text,
                                          std::shared_ptr<CallProgress> progress) {
  auto slot = t.pending->insert(id, std::move(progress));
  if (!slot) co_return std::unexpected(std::string(kClosed));  // the output has ended
  SlotGuard guard{*t.pending, id};
  auto sent = co_await t.outgoing->send(std::move(text));
  if (!sent) co_return std::unexpected(std::string(kClosed));
  auto outcome = co_await slot->recv();
  if (!outcome) co_return std::unexpected(std::string(kClosed));
  co_return std::move(*outcome);
}

asio::awaitable<RpcOutcome> builtin_request(const BuiltinTransport& t, const std::string& method,
                                            json::FreeValue params) {
  if (method != "tools/call") co_return std::unexpected(std::string("builtin_method_unsupported"));
  if (!params.is_object()) co_return std::unexpected(std::string("builtin_tool_name_missing"));
  auto name = params.find("name");
  if (name == params.end() || !name->is_string())
    co_return std::unexpected(std::string("builtin_tool_name_missing"));
  std::string tool = name->get<std::string>();
  auto given = params.find("arguments");
  json::FreeValue arguments = given == params.end() ? json::FreeValue::object() : std::move(*given);
  auto outcome = co_await builtin_connectors::call_builtin_tool(
      *t.runtime, t.connector, std::move(tool), std::move(arguments));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return std::move(outcome->value);
}

}  // namespace

asio::awaitable<RpcOutcome> connector_request(ConnectorTransport& transport, std::string method,
                                              json::FreeValue params,
                                              std::shared_ptr<CallProgress> progress) {
  const std::uint64_t id = next_request_id();
  if (auto* builtin = std::get_if<BuiltinTransport>(&transport))
    co_return co_await builtin_request(*builtin, method, std::move(params));
  if (progress && params.is_object()) {
    auto& meta = params["_meta"];
    if (!meta.is_object()) meta = json::FreeValue::object();
    meta["progressToken"] = id;
  }
  if (auto* stdio = std::get_if<StdioTransport>(&transport)) {
    std::string text = request_text(id, method, params);
    co_return co_await stdio_request(*stdio, id, std::move(text), std::move(progress));
  }
  auto& http = std::get<HttpTransport>(transport);
  json::FreeValue message = json::FreeValue::object();
  message["id"] = id;
  message["jsonrpc"] = "2.0";
  message["method"] = std::move(method);
  message["params"] = std::move(params);
  auto answer = co_await http_transport_call(id, message, http, std::move(progress));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!*answer) co_return std::unexpected(std::string("connector_sent_no_answer"));
  co_return json_rpc_outcome(**answer);
}

asio::awaitable<std::expected<void, std::string>> connector_notify(ConnectorTransport& transport,
                                                                   std::string method,
                                                                   json::FreeValue params) {
  if (std::holds_alternative<BuiltinTransport>(transport))
    co_return std::expected<void, std::string>{};
  if (auto* stdio = std::get_if<StdioTransport>(&transport)) {
    std::string text = notification_text(method, params);
    auto sent = co_await stdio->outgoing->send(std::move(text));
    if (!sent) co_return std::unexpected(std::string(kClosed));
    co_return std::expected<void, std::string>{};
  }
  auto& http = std::get<HttpTransport>(transport);
  json::FreeValue message = json::FreeValue::object();
  message["jsonrpc"] = "2.0";
  message["method"] = std::move(method);
  message["params"] = std::move(params);
  auto answer = co_await http_transport_call(std::nullopt, message, http);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::expected<void, std::string>{};
}

}  // namespace kesu::device_agent::connectors
