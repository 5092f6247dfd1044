// The shell's own companions and the start-up work around them: the two official companions
// (manifest and page compiled in), installing and repairing them at start, the user's ways back
// to them (choosing the default companion, installing one from the market), and the one-time
// start-up migrations with their record and marker files.
//
//   run_client_migrations(plugins_dir, profile_dir);          // first, outcome ignored
//   auto changed = ensure_official_companions(plugins_dir);   // then: true when the halo got
//   chosen auto halo = choose_default_companion(plugins_dir);        // the page's "back to
//   default"
//
// Start-up runs the first two once, in this order, on the main thread before the windows open.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-shell/plugins/choices.h"
#include "desktop-shell/plugins/folders.h"

namespace kesu::desktop_shell::plugins {

struct OfficialFile {
  std::string_view path;
  std::string_view contents;
};

struct OfficialCompanion {
  Manifest manifest;
  std::vector<OfficialFile> files;

  [[nodiscard]] std::vector<PluginFile> plugin_files() const;
};

[[nodiscard]] const OfficialCompanion& official_minimal_halo();
[[nodiscard]] const OfficialCompanion& official_default_companion();

// Migration ids, in the order they run, and the marker files in the plugins folder.
inline constexpr std::string_view kMinimalHaloMigration = "minimal_halo_default_v1";
inline constexpr std::string_view kRetireSurfaceMigration = "retire_default_ambient_surface_v1";
inline constexpr std::string_view kMinimalHaloMarker = ".minimal-halo-default-v1";
inline constexpr std::string_view kSurfaceMarker = ".surface-opt-in-migrated";
inline constexpr std::string_view kRemovingSurfaceFolder = ".removing-legacy-default-surface";
inline constexpr std::string_view kLegacySurfaceId = "vaxo.ambient-surface";

// True when the installed folder must be (re)written: none installed, a manifest that differs,
// or an official file that is missing, unreadable or different there.
[[nodiscard]] bool official_companion_needs_write(const std::optional<InstalledPlugin>& installed,
                                                  const OfficialCompanion& official);

// Whether the companion choice was set to the minimal halo by this call, or the first code met.
[[nodiscard]] std::expected<bool, std::string> ensure_official_companions(
    const std::filesystem::path& plugins_dir);

[[nodiscard]] std::expected<Manifest, std::string> choose_default_companion(
    const std::filesystem::path& plugins_dir);

// "plugin_id_invalid", "plugin_not_installed" (not an official companion), "plugin_kind_mismatch",
// the validator's and the writer's codes, "plugin_choice_failed".
[[nodiscard]] std::expected<Manifest, std::string> market_install_companion(
    const std::filesystem::path& plugins_dir, std::string_view id);

// Every failure is swallowed; a migration that could not finish runs again next start.
void run_client_migrations(const std::filesystem::path& plugins_dir,
                           const std::filesystem::path& profile_dir);

// The list helpers the choice's bookkeeping uses.
void remove_official_companions(std::vector<std::string>& list);
void remove_id(std::vector<std::string>& list, std::string_view id);
[[nodiscard]] bool holds_official_companion(std::span<const std::string> list);

}  // namespace kesu::desktop_shell::plugins
