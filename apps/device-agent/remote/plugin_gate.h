// Whether the remote-control plugin is installed: the shell's plugin store holds the folder
// "vaxo.remote-control" with a manifest "vaxo-plugin.json" of the built-in end-to-end mode. The
// gate never fails: any problem reads as a plugin that is not installed. The supervisor watches
// the manifest's signature to notice installs and removals.
//
//   if (remote_plugin_enabled(plugins_dir)) start_remote_control();
//   auto signature = remote_manifest_signature(plugins_dir);   // compared on every poll
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "device-agent/remote/state_files.h"

namespace kesu::device_agent::remote {

inline constexpr std::string_view kRemotePluginId = "vaxo.remote-control";
inline constexpr std::string_view kRemotePluginKind = "remote_control";
inline constexpr std::string_view kRemotePluginMode = "builtin_e2e_v1";
inline constexpr std::string_view kPluginManifestFile = "vaxo-plugin.json";

// True exactly when the plugin folder is a directory (not a link), its manifest a regular file
// of at most 65,536 bytes holding one JSON object (unknown members ignored, none repeated) with
// `schema` the number 1, `id` "vaxo.remote-control", `kind` "remote_control" and
// `remote_control.mode` "builtin_e2e_v1".
[[nodiscard]] bool remote_plugin_enabled(const fs::path& plugins_dir);

// The manifest's signature; none when the plugin folder is not a directory (not followed) or the
// manifest has none.
[[nodiscard]] std::optional<FileSignature> remote_manifest_signature(const fs::path& plugins_dir);

}  // namespace kesu::device_agent::remote
