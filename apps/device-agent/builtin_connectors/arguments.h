// How every built-in tool reads the members of its call's arguments, a free-form JSON value.
//
// When the arguments are not a JSON object every member counts as absent. A required string
// that is absent or not a JSON string ends the call with the reason
// "missing or invalid string argument 'KEY'" (the key, never the value). The optional kinds
// never fail: a member of the wrong kind reads as absent.
//
//   auto path = required_string(arguments, "path");
//   if (!path) return std::unexpected(path.error());
//   std::uint64_t limit = std::clamp<std::uint64_t>(optional_integer(arguments,
//   "limit").value_or(50), 1, 200);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"

namespace kesu::device_agent::builtin_connectors {

// The member's text (any content, also empty), or the reason for a missing or non-string member.
[[nodiscard]] std::expected<std::string_view, std::string> required_string(
    const base::json::FreeValue& arguments, std::string_view key);

[[nodiscard]] std::optional<std::string_view> optional_string(
    const base::json::FreeValue& arguments, std::string_view key);

// A JSON number written as a non-negative integer: 5.0, 1e2, -1 and "5" are absent. An integer
// too large for 64 bits was read as a float and is absent too.
[[nodiscard]] std::optional<std::uint64_t> optional_integer(const base::json::FreeValue& arguments,
                                                            std::string_view key);

// JSON true; false for false, absence and every other kind.
[[nodiscard]] bool optional_boolean(const base::json::FreeValue& arguments, std::string_view key);

}  // namespace kesu::device_agent::builtin_connectors
