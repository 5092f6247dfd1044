// The plugins folder and the plugin folders in it: where the folder lies, the plugin-relative
// path rule, reading one folder's manifest with every test it must pass, and listing and looking
// up the installed plugins. Everything here only reads; the store's writers are in install.h.
//
//   auto dir = plugins_dir();                             // none without an absolute home
//   for (const InstalledPlugin& p : list_installed_plugins(*dir)) show(p.manifest.name);
//   if (auto p = find_installed_plugin(*dir, id)) use(p->path);
//   auto manifest = load_manifest(picked);                // the manifest or its reason code
//
// A plugin folder is named exactly by its manifest's id and holds "vaxo-plugin.json"; names
// beginning with "." are the writers' working folders and never plugins. Nothing is cached:
// every call reads the disk again, on any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-shell/records/manifest.h"
#include "device-link/plugin_id.h"

namespace kesu::desktop_shell::plugins {

using device_link::is_valid_plugin_id;

inline constexpr std::string_view kPluginsFolderName = "plugins";
inline constexpr std::string_view kManifestFile = "vaxo-plugin.json";
inline constexpr std::size_t kMaxManifestBytes = 65536;

// One installed plugin: its manifest as load_manifest gave it and the folder it was read from.
struct InstalledPlugin {
  Manifest manifest;
  std::filesystem::path path;

  bool operator==(const InstalledPlugin&) const = default;
};

// One file a writer puts into a plugin folder: its plugin-relative path and its bytes.
struct PluginFile {
  std::string path;
  std::string contents;
};

// The data folder's "plugins" (on Linux ${XDG_DATA_HOME:-$HOME/.local/share}/Vaxo2/plugins, as
// the agent reads it); none when neither variable gives an absolute path. Not created here.
[[nodiscard]] std::optional<std::filesystem::path> plugins_dir();

// The text as a plugin-relative path, or none: 1 to 200 bytes, no "\" or ":", not beginning with
// "/", no ".." component and no "." as the first component ("a//b" and "a/./b" pass).
[[nodiscard]] std::optional<std::string> safe_relative_path(std::string_view text);

// The manifest of the plugin folder `folder` (anywhere, not only in the plugins folder), or:
// "plugin_manifest_missing" (no manifest, a symbolic link, not readable as a file),
// "plugin_manifest_invalid" (over 65,536 bytes or not a Manifest), a code of validate_manifest,
// "plugin_file_missing" (the companion's page or the theme's picture) or
// "plugin_voice_files_missing" (a voice plugin without its "speech" folder).
[[nodiscard]] std::expected<Manifest, std::string> load_manifest(
    const std::filesystem::path& folder);

// Nothing when `relative` is a plugin-relative path naming a regular file of the folder that is
// no symbolic link (a folder on the way may be one), else "plugin_file_missing".
[[nodiscard]] std::expected<void, std::string> check_plugin_file(
    const std::filesystem::path& folder, std::string_view relative);

// Every valid plugin folder (no link, a name equal to its manifest's id), ordered by manifest
// name (UTF-8 bytes, stable). A folder that cannot be listed gives an empty list.
[[nodiscard]] std::vector<InstalledPlugin> list_installed_plugins(
    const std::filesystem::path& plugins_dir);

// The plugin of that id, or none (an invalid id is refused without touching the disk). Only the
// manifest is tested for a link, not the plugin folder itself.
[[nodiscard]] std::optional<InstalledPlugin> find_installed_plugin(
    const std::filesystem::path& plugins_dir, std::string_view id);

}  // namespace kesu::desktop_shell::plugins
