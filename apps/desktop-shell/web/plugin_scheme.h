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
// The web view layer answers a task only while it runs: it calls started() when a task starts
// (a reused identity starts afresh), stop() when the view stops it, and checks stopped() after
// the file was read; a stopped task gets no answer at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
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

// The tasks a web view stopped, by identity (any identity stable for the task's life). Entries
// leave only when a task of the same identity starts. Any thread.
class StoppedSchemeTasks {
 public:
  using TaskId = std::uintptr_t;
  void started(TaskId task);
  void stop(TaskId task);
  [[nodiscard]] bool stopped(TaskId task) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_set<TaskId> stopped_;
};

}  // namespace kesu::desktop_shell
