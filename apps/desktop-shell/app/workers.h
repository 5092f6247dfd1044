// The short-lived worker threads that keep files and waits off the main thread: each owns copies
// of what it needs, does one job, posts its result as one UiEvent and ends.
//
//   auto wanted = std::make_shared<std::atomic<std::uint64_t>>(revision);
//   spawn_worker([=] { watch_path(profile, wanted, sender); });   // raise *wanted to wait longer
//
// A thread that cannot be started is a panic ("failed to spawn thread").
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "desktop-shell/app/ui_event.h"

namespace kesu::desktop_shell {

// How long the hotkey-status watch waits after the last raise of the wanted revision.
inline constexpr std::chrono::seconds kHotkeyStatusWait{15};

// Runs the job on a plain detached thread.
void spawn_worker(std::function<void()> job);

// Waits until the device agent's "hotkeys-status.json" in `profile` describes at least the wanted
// revision, or until kHotkeyStatusWait passed since the wanted revision last rose, then posts
// HotkeyStatusChanged. The folder is watched (creations, writes, attributes, removals, moves), so
// the wait sleeps until something changes there; a folder that cannot be watched (or a path
// holding a NUL byte, which names no folder) ends the wait at once, so the main thread reads the
// status anyway.
void watch_path(const std::filesystem::path& profile,
                const std::shared_ptr<std::atomic<std::uint64_t>>& wanted, const UiSender& sender,
                std::chrono::milliseconds wait = kHotkeyStatusWait);

// Builds the plugins view off the main thread and posts it as PluginsViewReady with the
// generation it was asked for.
void check_plugin_folder(const std::filesystem::path& plugins, const std::filesystem::path& profile,
                         std::uint64_t generation, const UiSender& sender);

// The remote-control reads of the profile folder the two checks below make, on their thread:
// whether the stored configuration is switched on, and the page's view of remote control (given
// whether the plugin is installed). Both take the device id, which seeds the default
// configuration.
struct RemoteReads {
  std::function<bool(const std::filesystem::path& profile, const std::string& device_id)>
      config_enabled;
  std::function<nlohmann::json(bool installed, const std::filesystem::path& profile,
                               const std::string& device_id)>
      view;
};

// Whether the plugins folder holds the remote-control plugin: "vaxo.remote-control" whose
// manifest is of the remote-control kind. A lookup that fails counts as not installed.
[[nodiscard]] bool remote_plugin_installed(const std::filesystem::path& plugins);

// Posts RemotePluginChecked with the generation and whether remote control is on: the plugin is
// installed and its configuration is switched on (read only when installed).
void check_remote_plugin(const std::filesystem::path& plugins, const std::filesystem::path& profile,
                         const std::string& device_id, std::uint64_t generation,
                         const RemoteReads& reads, const UiSender& sender);

// Builds the remote-control view (the plugin counts as not installed without a plugins folder)
// with "type" "remote_control_state" and posts it as RemoteViewReady with the generation, the
// update-watch flag as given, and whether the view's `installed` and `enabled` are both JSON
// true.
void build_remote_view_off_main(const std::optional<std::filesystem::path>& plugins,
                                const std::filesystem::path& profile, const std::string& device_id,
                                std::uint64_t generation, bool update_watch,
                                const RemoteReads& reads, const UiSender& sender);

// A file's status stamp: absent when the file cannot be examined (links followed), else its
// modification time (none when out of range) and size.
struct FileStamp {
  bool present = false;
  std::optional<std::pair<std::int64_t, std::int64_t>> mtime;  // seconds, nanoseconds
  std::uint64_t size = 0;
  bool operator==(const FileStamp&) const = default;
};
[[nodiscard]] FileStamp file_stamp(const std::filesystem::path& path);

// What the remote-control file watcher looks at.
struct RemoteWatch {
  std::shared_ptr<std::atomic<std::uint64_t>> counter;  // raised to stop the watcher
  std::uint64_t started_with = 0;
  std::filesystem::path config;                   // "remote-control.config.sealed"
  std::filesystem::path ticket;                   // "remote-control.ticket.sealed"
  std::filesystem::path status;                   // "remote-control.status.json"
  std::optional<std::filesystem::path> manifest;  // the remote-control plugin's manifest
  FileStamp ticket_stamp;
  FileStamp status_stamp;
  std::chrono::milliseconds period{250};
};
// Every period until stopped: posts RemoteFilesChanged when the ticket or the status file changed
// its stamp; when the configuration (or the manifest, when given) is no longer a regular file,
// posts it once more (unless stopped meanwhile) and ends.
void watch_remote_files(RemoteWatch watch, const UiSender& sender);

// While the shared flag is set: every period, posts PointerWatchTick if the flag is still set.
void pointer_watch_ticker(std::shared_ptr<std::atomic<bool>> flag, const UiSender& sender,
                          std::chrono::milliseconds period = std::chrono::milliseconds(32));

}  // namespace kesu::desktop_shell
