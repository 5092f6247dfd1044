// Surface plugins and the surface state: choosing the active surface, storing the user's own
// adjustments of it, writing a surface plugin composed from an entry, installing one from the
// market (chosen at once), and the bookkeeping of the former built-in `vaxo.ambient-surface`.
// The state is "surface-config.json" in the device profile folder (records/surface_state.h).
//
//   if (auto done = choose_surface(plugins_dir, profile_dir, "team.glass"); !done) report(...);
//   auto saved = save_surface_override(profile_dir, spec);       // std::nullopt clears it
//   auto manifest = market_install_surface(plugins_dir, profile_dir, entry, spec);
//
// Every writer refuses a spec outside the surface bounds with "plugin_surface_invalid" before
// anything is written; a failed save of the state is "plugin_choice_failed".
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop-shell/plugins/choices.h"
#include "desktop-shell/plugins/folders.h"
#include "desktop-shell/records/surface_state.h"

namespace kesu::desktop_shell::plugins {

inline constexpr std::string_view kAmbientSurfaceId = "vaxo.ambient-surface";

// The texts of a market or profile entry that become a manifest's.
struct EntryTexts {
  std::string id;
  std::string name;
  std::string version;  // empty: "1.0.0"
  std::string author;
  std::string description;
};

// Makes the installed surface plugin `id` active, or no surface; either way the choice counts
// as made and the user's earlier adjustments go. Codes: "plugin_not_installed",
// "plugin_kind_mismatch", the state's.
[[nodiscard]] Done choose_surface(const std::filesystem::path& plugins_dir,
                                  const std::filesystem::path& profile_dir,
                                  std::optional<std::string_view> id);

// Replaces (or clears) the user's adjustments of the active surface. Codes:
// "plugin_surface_invalid", "plugin_not_installed" (no active surface), the state's.
[[nodiscard]] Done save_surface_override(const std::filesystem::path& profile_dir,
                                         const std::optional<SurfaceSpec>& spec);

// Writes a surface plugin holding only its manifest: the name trimmed, "1.0.0" for an empty
// version. Codes: "plugin_id_invalid", "plugin_surface_invalid", the validator's, the writer's.
[[nodiscard]] std::expected<Manifest, std::string> write_surface_plugin(
    const std::filesystem::path& plugins_dir, const EntryTexts& entry, const SurfaceSpec& spec);

// write_surface_plugin, then makes it the active surface (a failed save leaves it installed).
[[nodiscard]] std::expected<Manifest, std::string> market_install_surface(
    const std::filesystem::path& plugins_dir, const std::filesystem::path& profile_dir,
    const EntryTexts& entry, const SurfaceSpec& spec);

// After a plugin was installed from a picked folder: a reinstalled `vaxo.ambient-surface` is no
// longer remembered as removed. Nothing is written for any other plugin.
[[nodiscard]] Done mark_ambient_surface_installed(const std::filesystem::path& profile_dir,
                                                  const InstalledPlugin& plugin);

// The manifest of a plugin made from an entry (schema 1, the name trimmed, "1.0.0" for an empty
// version), before its part is set.
[[nodiscard]] Manifest entry_manifest(const EntryTexts& entry, PluginKind kind);

// Validates the manifest and writes a plugin folder holding it alone; the codes of the validator
// and of the folder writer.
[[nodiscard]] std::expected<Manifest, std::string> write_manifest_plugin(
    const std::filesystem::path& plugins_dir, Manifest manifest);

}  // namespace kesu::desktop_shell::plugins
