#include "device-agent/builtin_connectors/tool_result.h"

#include <utility>

namespace kesu::device_agent::builtin_connectors {
namespace {

using base::json::FreeValue;

FreeValue text_content(std::string text) {
  FreeValue item = FreeValue::object();
  item["text"] = std::move(text);
  item["type"] = "text";
  FreeValue content = FreeValue::array();
  content.push_back(std::move(item));
  return content;
}

}  // namespace

std::string_view builtin_connector_name(BuiltinConnector connector) noexcept {
  return kBuiltinConnectorNames[static_cast<std::size_t>(connector)];
}

std::optional<BuiltinConnector> builtin_connector_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kBuiltinConnectorNames.size(); ++i) {
    if (kBuiltinConnectorNames[i] == name) return static_cast<BuiltinConnector>(i);
  }
  return std::nullopt;
}

bool ToolResult::is_error() const {
  auto it = value.find("isError");
  return it != value.end() && it->is_boolean() && it->get<bool>();
}

std::string ToolResult::serialize() const {
  return base::json::compact(value);
}

ToolResult tool_error(std::string text) {
  FreeValue result = FreeValue::object();
  result["content"] = text_content(std::move(text));
  result["isError"] = true;
  return ToolResult{std::move(result)};
}

ToolResult tool_success(std::string text, FreeValue structured) {
  FreeValue result = FreeValue::object();
  result["content"] = text_content(std::move(text));
  result["isError"] = false;
  result["structuredContent"] = std::move(structured);
  return ToolResult{std::move(result)};
}

}  // namespace kesu::device_agent::builtin_connectors
