// What the filesystem tools share between their two source files: the line splitting of read_file
// and search_files, and the tools of filesystem_listing.cpp.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "device-agent/builtin_connectors/path_expansion.h"
#include "device-agent/builtin_connectors/tool_result.h"

namespace kesu::device_agent::builtin_connectors::filesystem_internal {

// One line of a text: a line ends at a line feed, which is removed together with one carriage
// return directly before it; a last piece without a line feed is a line when it is not empty.
// Splitting bytes before or after replacing invalid UTF-8 gives the same lines, as both bytes
// are ASCII and end any malformed sequence.
struct Line {
  std::string_view content;
  std::size_t next;  // where the following line starts
};
[[nodiscard]] std::optional<Line> next_line(std::string_view text, std::size_t at) noexcept;

// The "path" argument, expanded; the reason or an error result when that fails.
[[nodiscard]] std::expected<std::filesystem::path, Outcome> tool_path(
    const base::json::FreeValue& arguments);

[[nodiscard]] Outcome list_directory(const base::json::FreeValue& arguments);
[[nodiscard]] Outcome search_files(const base::json::FreeValue& arguments);
[[nodiscard]] Outcome file_info(const base::json::FreeValue& arguments);

}  // namespace kesu::device_agent::builtin_connectors::filesystem_internal
