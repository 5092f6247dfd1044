// Path expansion for every built-in tool that takes a path: the text as a person types it
// ("~/notes/../a.txt", " ./src ") becomes one absolute, lexically normalised path.
//
// The text is trimmed of Unicode white space; "~" alone and "~/..." or "~\..." take the home
// folder from HOME (raw bytes; unset or empty means none); a relative result is joined to the
// process's current folder, asked at each call; then "." components, ".." components (never above
// "/"), repeated and trailing slashes are removed by name only. The file system is not consulted:
// no existence test, no link resolved ("link/.." is the link's own folder).
//
//   auto path = expand_user_path("~/Documents/./a.txt");   // "/home/me/Documents/a.txt"
//   if (!path) return tool_error(path.error());
//   auto shown = path_text(*path);   // for messages
//
// Messages:
//   "path must be a non-empty string without NUL bytes"
//   "cannot resolve home directory"
//   "cannot determine current directory: " + system error text
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kesu::device_agent::builtin_connectors {

[[nodiscard]] std::expected<std::filesystem::path, std::string> expand_user_path(
    std::string_view text);

// A path as messages and results show it: its bytes with invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

}  // namespace kesu::device_agent::builtin_connectors
