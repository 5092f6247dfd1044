// Where the programs keep their files on Linux. Each folder is one constant here, computed from
// the environment: an XDG variable counts only when it is an absolute path (a relative one is
// ignored, as the XDG base directory rules ask), else the folder under $HOME.
//
//   data_home()     ${XDG_DATA_HOME:-$HOME/.local/share}
//   key_store()     <data home>/kesu-keychain, in place of the macOS keychain
//   app_support()   <data home>/Vaxo2: user settings, the plugin store, the device profile
//                   folders and the speech verification cache
//   update_cache()  ${XDG_CACHE_HOME:-$HOME/.cache}/VaxoTernovaUpdateCandidate: the updater's
//                   downloads and its notice "update-status.json", which the shell reads
//
//   auto folder = kesu::platform::folders::key_store();
//   if (!folder) return fail("no home folder");   // neither variable gives an absolute path
//
// Only the paths are computed here; whoever writes into a folder creates and checks it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kesu::platform::folders {

inline constexpr std::string_view kKeyStoreName = "kesu-keychain";
inline constexpr std::string_view kAppSupportName = "Vaxo2";
inline constexpr std::string_view kUpdateCacheName = "VaxoTernovaUpdateCandidate";

[[nodiscard]] std::optional<std::filesystem::path> data_home();
[[nodiscard]] std::optional<std::filesystem::path> key_store();
[[nodiscard]] std::optional<std::filesystem::path> app_support();
[[nodiscard]] std::optional<std::filesystem::path> update_cache();

}  // namespace kesu::platform::folders
