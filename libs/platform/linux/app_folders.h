// The two folders the three programs share on Linux, each one constant computed from the
// environment (a relative XDG variable is ignored, as the XDG base directory rules ask):
//
//   app_support()   ${XDG_DATA_HOME:-$HOME/.local/share}/Vaxo2: user settings, the plugin store,
//                   the device profile folders and the speech verification cache
//   update_cache()  ${XDG_CACHE_HOME:-$HOME/.cache}/VaxoTernovaUpdateCandidate: the updater's
//                   downloads and its notice "update-status.json", which the shell reads
//
//   auto cache = kesu::platform::folders::update_cache();
//   if (!cache) return std::nullopt;   // neither variable gives an absolute path
//
// Only the paths are computed here; whoever writes into a folder creates and checks it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kesu::platform::folders {

inline constexpr std::string_view kAppSupportName = "Vaxo2";
inline constexpr std::string_view kUpdateCacheName = "VaxoTernovaUpdateCandidate";

[[nodiscard]] std::optional<std::filesystem::path> app_support();
[[nodiscard]] std::optional<std::filesystem::path> update_cache();

}  // namespace kesu::platform::folders
