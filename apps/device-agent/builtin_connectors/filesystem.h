// The built-in filesystem connector's job: six tools that read, write, edit, list, search and
// inspect files with the agent's own rights, on any path it is given.
//
// filesystem_tools runs one call and blocks; the dispatcher runs it on the blocking pool. Every
// tool takes `path` as a required string and expands it (expand_user_path) before reading its
// other arguments. Reads and writes are capped at kMaxFileBytes: exactly that many bytes are
// accepted, one more is refused. Messages name paths as the expanded path with invalid UTF-8
// replaced by U+FFFD, and system errors as "description (os error N)".
//
//   auto outcome = filesystem_tools("read_file", json::read_free(R"({"path":"~/a.txt"})").value());
//   if (!outcome) return reason(outcome.error());     // unknown tool, missing string argument
//   send(outcome->serialize());                       // success or error result
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "base/json/value.h"
#include "device-agent/builtin_connectors/tool_result.h"

namespace kesu::device_agent::builtin_connectors {

inline constexpr std::size_t kMaxFileBytes = 2097152;

// A ToolResult, or a reason text in exactly two cases: "unknown filesystem tool 'NAME'" and
// "missing or invalid string argument 'KEY'".
[[nodiscard]] std::expected<ToolResult, std::string> filesystem_tools(
    std::string name, base::json::FreeValue arguments);

}  // namespace kesu::device_agent::builtin_connectors
