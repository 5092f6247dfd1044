// Plugin profiles: the user's plugin setup as one document (themes, connectors with whether they
// are on, menus, the remote-control plugin and surfaces, plus the market sources), exported from
// one shell and imported into another. No files, pictures or secret values travel: a connector
// goes with the declarations of its secrets only.
//
//   PluginProfileExport profile = collect_profile_export(plugins_dir, profile_dir);
//   auto summary = import_profile(plugins_dir, profile_dir, text);   // the summary or a code
//
// An import checks the whole text and every entry before it writes anything; it then saves the
// new market sources and installs the entries in order, each replacing a plugin of its id. Every
// connector it writes is left off, whatever the profile says, so a profile from anywhere can
// never start a command or reach an address by itself: the user switches it on. Connectors whose
// secrets are declared are listed in `needs_secrets_ids`.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "desktop-shell/plugins/surfaces.h"
#include "desktop-shell/records/profile_export.h"

namespace kesu::desktop_shell::plugins {

inline constexpr std::size_t kMaxProfileBytes = 262144;
inline constexpr std::size_t kMaxProfileEntries = 64;

[[nodiscard]] PluginProfileExport collect_profile_export(const std::filesystem::path& plugins_dir,
                                                         const std::filesystem::path& profile_dir);

// Codes: "profile_invalid", "profile_schema_unsupported", the source rules', the entry rules'
// ("plugin_id_invalid", "plugin_version_invalid", "plugin_kind_mismatch", a missing part's,
// a part validator's), then any installer's, which ends the import where it stands.
[[nodiscard]] std::expected<ProfileImportSummary, std::string> import_profile(
    const std::filesystem::path& plugins_dir, const std::filesystem::path& profile_dir,
    std::string_view text);

// A connector entry written as a plugin without secret values and switched off.
[[nodiscard]] std::expected<Manifest, std::string> import_connector_entry(
    const std::filesystem::path& plugins_dir, const EntryTexts& entry, const Connector& connector);

}  // namespace kesu::desktop_shell::plugins
