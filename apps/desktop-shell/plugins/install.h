// The plugin store's writers of plugin folders: installing a folder the user picked, writing a
// folder the shell composed, writing a user-made plugin under a fresh id, and removing a plugin.
//
//   auto installed = install_plugin_from_folder(plugins_dir, picked);   // the Manifest or a code
//   auto written = write_plugin_folder(plugins_dir, manifest, files);
//   auto made = write_user_plugin(plugins_dir, "theme", manifest, files);  // id "user.theme-<ms>"
//   auto removed = remove_plugin(plugins_dir, "team.tool");
//
// Every change is built in a working folder beside the plugins whose name begins with "."
// (".installing-", ".creating-" + id), loaded back and checked, and published by one rename; a
// folder it replaces is first renamed aside (".replaced-" + id) and deleted only afterwards, and
// a removed one is renamed to ".removing-" + id before it is deleted. So the agent, reading the
// plugins folder at any moment, sees the old plugin or the new one, never a part. Deleting never
// follows a symbolic link. "plugin_in_use" means only that moving the existing folder aside
// failed; the staging folder then stays until the next write of the same id.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "desktop-shell/plugins/choices.h"
#include "desktop-shell/plugins/folders.h"

namespace kesu::desktop_shell::plugins {

// Copies the picked folder (no link itself; its manifest loads) into the plugins folder under
// its manifest's id, replacing an installed plugin of that id. Codes: "plugin_folder_invalid",
// the loader's, "plugin_contains_link", "plugin_copy_failed", "plugin_in_use", and
// "plugin_choice_failed" when the official companions' bookkeeping cannot be saved (the plugin
// stays installed).
[[nodiscard]] std::expected<Manifest, std::string> install_plugin_from_folder(
    const std::filesystem::path& plugins_dir, const std::filesystem::path& source);

// Copies a folder tree: regular files with their contents and permission bits, folders
// recursively; sockets, pipes and devices are skipped. Any symbolic link, found or swapped in
// while copying, gives "plugin_contains_link"; anything else that fails "plugin_copy_failed".
[[nodiscard]] Done copy_plugin_tree(const std::filesystem::path& source,
                                    const std::filesystem::path& destination);

[[nodiscard]] inline bool manifests_equal(const Manifest& a, const Manifest& b) {
  return a == b;
}

// Writes the folder of the manifest's id from the files (relative paths checked; a top-level
// "connector-secrets.bin" gets mode 0600) and the encoded manifest, replacing any folder of that
// id. Codes: "plugin_id_invalid", "plugin_contains_link" (the plugins folder, or the existing
// folder, is a link or missing), "plugin_create_failed", the loader's, "plugin_in_use".
[[nodiscard]] Done write_plugin_folder(const std::filesystem::path& plugins_dir,
                                       const Manifest& manifest, std::span<const PluginFile> files);

// Writes a new plugin under the id "user." + prefix + "-" + milliseconds since the epoch, the
// number raised by one while that id or its working folder is taken; gives the manifest with
// that id. Codes: the validator's, "plugin_create_failed", the loader's.
[[nodiscard]] std::expected<Manifest, std::string> write_user_plugin(
    const std::filesystem::path& plugins_dir, std::string_view prefix, const Manifest& manifest,
    std::span<const PluginFile> files);

// Drops the plugin from the choice (and keeps the official companions' bookkeeping), saves it,
// then removes the folder. Codes: "plugin_not_installed", "plugin_choice_failed" (nothing
// removed), "plugin_in_use" (the choice already changed).
[[nodiscard]] Done remove_plugin(const std::filesystem::path& plugins_dir, std::string_view id);

}  // namespace kesu::desktop_shell::plugins
