// The user's choices among the installed plugins, as operations on "plugins-choice.json"
// (records/choice.h holds the record and its file): which companion, theme and voice plugin is in
// effect, and the changes the user asks for. Each change loads the whole record, changes members
// and saves it whole; nothing is kept in memory between calls.
//
//   auto companion = chosen_plugin(dir, PluginKind::Companion);   // none: the built-in page
//   if (auto done = set_connector_enabled(dir, "team.mail", true); !done) report(done.error());
//
// The answers are the store's reason codes: "plugin_not_installed", "plugin_kind_mismatch",
// "plugin_theme_base_invalid" (none of which writes anything) and "plugin_choice_failed".
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop-shell/plugins/folders.h"
#include "desktop-shell/records/choice.h"

namespace kesu::desktop_shell::plugins {

using Done = std::expected<void, std::string>;

// The two official companions, whose removal and reinstallation the choice keeps track of.
inline constexpr std::string_view kMinimalHaloId = "vaxo.minimal-halo";
inline constexpr std::string_view kDefaultCompanionId = "vaxo.default-companion";

// The plugin in effect for the kind companion, theme or voice; none means the built-in one (and
// any other kind gives none). A chosen id whose plugin is gone or is of another kind gives none
// without touching the file; the voice plugin is the first voice plugin by name, while `voice`
// is on.
[[nodiscard]] std::optional<InstalledPlugin> chosen_plugin(const std::filesystem::path& plugins_dir,
                                                           PluginKind kind);

// Chooses a companion (kind Companion; `base` is ignored, `companion_initialized` is set) or a
// theme (any other kind: the page's other kind words mean the theme), or the built-in one when
// `id` is none. A theme's `base` must be "classic" or "velmor"; none or "classic" store no base.
[[nodiscard]] Done choose_plugin(const std::filesystem::path& plugins_dir, PluginKind kind,
                                 std::optional<std::string_view> id,
                                 std::optional<std::string_view> base);
[[nodiscard]] Done choose_created_companion(const std::filesystem::path& plugins_dir,
                                            const InstalledPlugin& plugin);
[[nodiscard]] Done choose_created_theme(const std::filesystem::path& plugins_dir,
                                        const InstalledPlugin& plugin);

// Set one switch; the file is rewritten even when the value stays.
[[nodiscard]] Done set_voice_enabled(const std::filesystem::path& plugins_dir, bool on);
[[nodiscard]] Done set_step_aside(const std::filesystem::path& plugins_dir, bool on);
[[nodiscard]] Done set_start_page(const std::filesystem::path& plugins_dir, bool on);

// Switches an installed connector plugin on (moved to the end of `connectors`, duplicates
// dropped) or off (every entry of it dropped).
[[nodiscard]] Done set_connector_enabled(const std::filesystem::path& plugins_dir,
                                         std::string_view id, bool on);

[[nodiscard]] bool start_page_enabled(const std::filesystem::path& plugins_dir);

}  // namespace kesu::desktop_shell::plugins
