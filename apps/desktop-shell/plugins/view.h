// The plugins view: everything the plugin store page shows, gathered from disk on each call as
// one JSON object (members in byte order of their names; the page reads them by name).
//
//   json::FreeValue view = build_plugins_view(plugins_dir, profile_dir);
//   view["type"] = "plugins"; view["folder_available"] = true;   // the senders add these
//
// {"plugins": [one object per installed plugin, in list order], "choice": the choice with the
// file's omissions, "surface_choice": {"active_id","overridden","default_uninstalled"},
// "default_companion_available": true, "default_surface_available": false}. A connector carries
// `enabled`, its entry of the agent's "connectors-status.json" (beside the plugins folder, read
// whole up to 262,144 bytes) unchanged as `status` or null, `builtin` and `needs_secrets` when
// they hold. It only reads, so it may run on any thread while the agent rewrites its file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "base/json/value.h"

namespace kesu::desktop_shell::plugins {

inline constexpr std::string_view kConnectorsStatusFile = "connectors-status.json";
inline constexpr std::size_t kMaxConnectorsStatusBytes = 262144;

[[nodiscard]] base::json::FreeValue build_plugins_view(const std::filesystem::path& plugins_dir,
                                                       const std::filesystem::path& profile_dir);

}  // namespace kesu::desktop_shell::plugins
