// Where the programs keep their files on Linux. Each folder is one constant here, computed from
// the environment: XDG_DATA_HOME when it is an absolute path (a relative one is ignored), else
// $HOME/.local/share; for caches XDG_CACHE_HOME by the same rule, else $HOME/.cache.
//
//   auto folder = kesu::platform::folders::key_store();   // ~/.local/share/kesu-keychain
//   if (!folder) return fail("no home folder");
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kesu::platform::folders {

// The key store's folder name inside the data home.
inline constexpr std::string_view kKeyStoreName = "kesu-keychain";
// The launcher's update cache's folder name inside the cache home.
inline constexpr std::string_view kUpdateCacheName = "VaxoTernovaUpdateCandidate";

// ${XDG_DATA_HOME:-$HOME/.local/share}; none when neither gives an absolute path.
[[nodiscard]] std::optional<std::filesystem::path> data_home();
// ${XDG_DATA_HOME:-$HOME/.local/share}/kesu-keychain, in place of the macOS keychain.
[[nodiscard]] std::optional<std::filesystem::path> key_store();

// ${XDG_CACHE_HOME:-$HOME/.cache}; none when neither gives an absolute path.
[[nodiscard]] std::optional<std::filesystem::path> cache_home();
// ${XDG_CACHE_HOME:-$HOME/.cache}/VaxoTernovaUpdateCandidate: the launcher's update cache, in
// place of the macOS Caches folder's; it holds the update notice that the shell reads too.
[[nodiscard]] std::optional<std::filesystem::path> update_cache();

}  // namespace kesu::platform::folders
