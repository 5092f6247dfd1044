// The "vaxo-plugins" URL scheme of the web views: vaxo-plugins://local/PLUGIN-ID/RELATIVE-PATH
// names one regular file in that plugin's folder of the plugins folder, served whole from memory
// with four headers. Everything else is refused: another host, a port, a user, a path without a
// plugin or a file, "." or ".." left after the URL's own resolution, a colon or backslash, a
// symbolic link or a missing entry anywhere below the plugins folder, a folder, an extension
// outside the table, a file over 32 MiB.
//
//   auto answer = serve_plugin_url(url_text, slot->get());
//   if (!answer) fail_task(answer.error());              // -1100, or -1000 without a URL
//   else respond(answer->status, answer->headers, answer->body);
//
// The web view layer (web_view.h) keeps the tasks a view stopped and answers only the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kesu::desktop_shell {

inline constexpr std::string_view kPluginScheme = "vaxo-plugins";
inline constexpr std::uint64_t kMaxPluginFileBytes = 33'554'432;
// The error codes a failed task carries (the URL loading system's): a request without a URL
// text, and every other refusal ("file does not exist").
inline constexpr int kSchemeBadUrl = -1000;
inline constexpr int kSchemeFileMissing = -1100;

struct PluginResponse {
  int status = 200;
  // "Content-Type", "Content-Length", "X-Content-Type-Options", "Cache-Control", in this order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The Content-Type of a file name extension (compared after ASCII lower-casing), or none.
[[nodiscard]] std::optional<std::string_view> mime_type_for_extension(std::string_view extension);

// The answer to a request for `url` (none: the request had no URL text) from `plugins_root`
// (none: the plugin store is not ready yet, every request fails). Reads the disk.
[[nodiscard]] std::expected<PluginResponse, int> serve_plugin_url(
    std::optional<std::string_view> url, const std::optional<std::filesystem::path>& plugins_root);

}  // namespace kesu::desktop_shell
