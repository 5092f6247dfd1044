// Where the launcher keeps its state and which bundle it belongs to, settled once at start
// before anything is shown: its four folders (none of them created here) and the bundle folders
// derived from the running executable.
//
//   auto paths = resolve_launcher_paths();   // or "missing_home_directory": exit code 1
//   auto bundle = resolve_app_bundle();      // or "current_exe:...", "missing_macos_dir", ...
//   auto lock = acquire_session_owner_lock(paths->data_dir / kSessionOwnerLockName);
//
// On Linux the folders are:
//   data_dir      ${XDG_DATA_HOME:-$HOME/.local/share}/VaxoTernovaClientCandidate
//   legacy_dir    ${XDG_DATA_HOME:-$HOME/.local/share}/Vaxo2 (the children's shared files)
//   update_cache  ${XDG_CACHE_HOME:-$HOME/.cache}/VaxoTernovaUpdateCandidate
//   runtime_dir   $TMPDIR/vaxo-EUID (TMPDIR unset or empty: /tmp), or /tmp/vaxo-EUID when the
//                 former would be 51 bytes or longer (the sockets' paths must stay short)
// A relative XDG variable is ignored.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kesu::launcher {

inline constexpr std::string_view kDataDirName = "VaxoTernovaClientCandidate";
inline constexpr std::string_view kSessionOwnerLockName = "session-owner.lock";
// A runtime folder path of this many bytes or more falls back to /tmp.
inline constexpr std::size_t kRuntimeDirFallbackLength = 51;

struct LauncherPaths {
  std::filesystem::path data_dir;
  std::filesystem::path update_cache;
  std::filesystem::path runtime_dir;
  std::filesystem::path legacy_dir;
};

struct AppBundlePaths {
  std::filesystem::path macos_dir;  // holds the executable (its real path)
  std::filesystem::path contents_dir;
  std::filesystem::path app_dir;  // the application bundle
  std::filesystem::path resources_dir;
};

// From the environment and the effective user id; "missing_home_directory" when HOME is not
// set or no folder can be derived from it.
[[nodiscard]] std::expected<LauncherPaths, std::string> resolve_launcher_paths();

// The runtime folder for a temporary folder (empty: none set) and a user id.
[[nodiscard]] std::filesystem::path runtime_dir_for(std::string_view temp_dir, uid_t euid);

// From /proc/self/exe resolved to its real path; "current_exe:" + the system error, or
// "missing_macos_dir", "missing_contents_dir", "missing_app_dir" when a parent step is missing.
[[nodiscard]] std::expected<AppBundlePaths, std::string> resolve_app_bundle();

// The bundle folders of an executable's real path (the three parent steps only).
[[nodiscard]] std::expected<AppBundlePaths, std::string> app_bundle_of(
    const std::filesystem::path& real_executable);

}  // namespace kesu::launcher
