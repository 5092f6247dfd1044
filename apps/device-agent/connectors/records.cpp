#include "device-agent/connectors/records.h"

#include <atomic>

#include "base/text.h"

namespace kesu::device_agent::connectors {
namespace {

std::atomic<std::uint64_t> request_counter{1};

// A JSON string of text that is UTF-8 by construction (method names, connector texts).
std::string quoted(std::string_view text) {
  return base::json::compact(json::FreeValue(std::string(text)));
}

}  // namespace

void StderrTail::push(std::string_view line) {
  line = base::text::cut_at_char_boundary(line, kMaxBytes);
  std::lock_guard lock(mutex_);
  lines_.emplace_back(line);
  bytes_ += line.size() + 1;  // at most 4097 per line: no overflow in practice
  while (!lines_.empty() && (lines_.size() > kMaxLines || bytes_ > kMaxBytes)) {
    const std::uint64_t gone = lines_.front().size() + 1;
    bytes_ = bytes_ > gone ? bytes_ - gone : 0;
    lines_.pop_front();
  }
  if (lines_.empty()) bytes_ = 0;
}

std::optional<std::string> connector_stderr_tail(const StderrTail& tail) {
  std::lock_guard lock(tail.mutex_);
  if (tail.lines_.empty()) return std::nullopt;
  std::string text = tail.lines_.front();
  for (std::size_t i = 1; i < tail.lines_.size(); ++i) (text += '\n') += tail.lines_[i];
  return text;
}

std::string qualified_tool_name(std::string_view connector_name, std::string_view tool_name) {
  std::string name;
  name.reserve(connector_name.size() + 1 + tool_name.size());
  name.append(connector_name).append(".").append(tool_name);
  return name;
}

std::optional<BuiltinConnector> builtin_connector_kind(std::string_view transport,
                                                       const std::optional<std::string>& command) {
  constexpr std::string_view kPrefix = "builtin:";
  if (!command) return std::nullopt;
  std::string_view name = *command;
  if (transport == "stdio") {
    if (!name.starts_with(kPrefix)) return std::nullopt;
    name.remove_prefix(kPrefix.size());
  } else if (transport == "builtin") {
    if (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
  } else {
    return std::nullopt;
  }
  return builtin_connectors::builtin_connector_from_name(name);
}

std::uint64_t next_request_id() {
  return request_counter.fetch_add(1, std::memory_order_relaxed);
}

std::string request_text(std::uint64_t id, std::string_view method, const json::FreeValue& params) {
  std::string text = "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"method\":";
  text += quoted(method);
  text += ",\"params\":";
  text += base::json::compact(params);
  text += '}';
  return text;
}

std::string notification_text(std::string_view method, const json::FreeValue& params) {
  std::string text = "{\"jsonrpc\":\"2.0\",\"method\":";
  text += quoted(method);
  text += ",\"params\":";
  text += base::json::compact(params);
  text += '}';
  return text;
}

json::FreeValue initialize_params() {
  json::FreeValue params = json::FreeValue::object();
  params["capabilities"] = json::FreeValue::object();
  params["clientInfo"] = {{"name", "vaxo"}, {"version", std::string(kClientVersion)}};
  params["protocolVersion"] = std::string(kProtocolVersion);
  return params;
}

std::optional<std::uint64_t> unsigned_id(const json::FreeValue& id) {
  if (id.is_number_unsigned()) return id.get<std::uint64_t>();
  if (id.is_number_integer() && id.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(id.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint64_t> progress_token(const json::FreeValue& message) {
  if (!message.is_object()) return std::nullopt;
  auto method = message.find("method");
  if (method == message.end() || !method->is_string() ||
      method->get_ref<const std::string&>() != "notifications/progress")
    return std::nullopt;
  auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return std::nullopt;
  auto token = params->find("progressToken");
  if (token == params->end()) return std::nullopt;
  return unsigned_id(*token);
}

RpcOutcome json_rpc_outcome(const json::FreeValue& message) {
  if (message.is_object()) {
    if (auto error = message.find("error"); error != message.end()) {
      std::string text = "application_error: ";
      const json::FreeValue* text_of = nullptr;
      if (error->is_object()) {
        if (auto m = error->find("message"); m != error->end() && m->is_string()) text_of = &*m;
      }
      text += text_of ? text_of->get_ref<const std::string&>() : std::string("unknown");
      return std::unexpected(std::move(text));
    }
    if (auto result = message.find("result"); result != message.end()) return *result;
  }
  return json::FreeValue();
}

}  // namespace kesu::device_agent::connectors
