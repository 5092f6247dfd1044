// The kinds of the agent's four in-process connectors and the one shape of every result their
// tools return.
//
// A ToolResult is the Model Context Protocol's tool-result object, so the connector host reads
// built-in and external results alike:
//   {"content":[{"text":T,"type":"text"}],"isError":true}                         tool_error(T)
//   {"content":[{"text":T,"type":"text"}],"isError":false,"structuredContent":S}  tool_success(T,
//   S)
// Objects are ordered maps written with their keys in ascending byte order.
//
//   return tool_error("old_text must not be empty");
//   return tool_success("wrote 3 bytes to /tmp/a", std::move(structured));
//   std::string line = result.serialize();
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/compact.h"
#include "base/json/value.h"

namespace kesu::device_agent::builtin_connectors {

// The four built-in connectors, in this order, named as in a connector spec.
enum class BuiltinConnector { filesystem, clipboard, system, market };

inline constexpr std::array<std::string_view, 4> kBuiltinConnectorNames = {
    "filesystem", "clipboard", "system", "market"};

[[nodiscard]] std::string_view builtin_connector_name(BuiltinConnector connector) noexcept;
// The connector of that exact name, or none.
[[nodiscard]] std::optional<BuiltinConnector> builtin_connector_from_name(
    std::string_view name) noexcept;

// A result of a built-in tool. It is a type of its own, so a reason text (the failure of the call
// itself, returned as the error of a std::expected<ToolResult, std::string>) can never be taken
// for a result.
struct ToolResult {
  base::json::FreeValue value;

  [[nodiscard]] bool is_error() const;
  // Compact JSON, keys in ascending byte order. Never fails: text that is not valid UTF-8
  // (which the tools never put in) would be written with U+FFFD in its place.
  [[nodiscard]] std::string serialize() const;

  bool operator==(const ToolResult&) const = default;
};

// What a call of a built-in tool ends with: a result, or a reason text (the failure of the call
// itself: an unknown tool, a missing string argument, a blocking job that did not complete).
using Outcome = std::expected<ToolResult, std::string>;

// Takes the text over (an owned text is moved in, a borrowed one copied).
[[nodiscard]] ToolResult tool_error(std::string text);
[[nodiscard]] ToolResult tool_success(std::string text, base::json::FreeValue structured);

}  // namespace kesu::device_agent::builtin_connectors
