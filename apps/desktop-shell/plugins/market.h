// Market sources and market installs: the user's list of plugin markets in "market-sources.json"
// (device profile folder), its rules, and the menu, theme and remote-control plugins written from
// a market entry the page sends. The page browses the markets itself.
//
//   auto sources = load_market_sources(profile_dir);          // empty when the file is unusable
//   if (auto bad = validate_market_sources(list)) report(*bad);
//   auto saved = save_market_sources(profile_dir, list);      // nothing or a code
//   auto manifest = market_install_menu(plugins_dir, entry, menu);
//
// A file that breaks any rule reads as the empty list as a whole, never as the records before
// the bad one. A market URL is parsed by the WHATWG URL parser and must then be https with a host
// and no user name, password or fragment (an empty one included).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-shell/plugins/surfaces.h"
#include "desktop-shell/records/market_sources.h"
#include "desktop-shell/records/plugin_parts.h"
#include "desktop-shell/records/theme.h"

namespace kesu::desktop_shell::plugins {

inline constexpr std::string_view kMarketSourcesFile = "market-sources.json";
inline constexpr std::size_t kMaxMarketSourcesFileBytes = 65536;
inline constexpr std::size_t kMaxMarketSources = 16;

// Whether the text passes the market URL rule.
[[nodiscard]] bool is_market_url(std::string_view url);

// None, or the first code: "market_sources_too_many", then per record in order
// "market_source_invalid" (id or name), "market_source_url_invalid", "market_source_key_invalid",
// "market_source_duplicate_id".
[[nodiscard]] std::optional<std::string> validate_market_sources(
    const std::vector<MarketSourceRecord>& sources);

[[nodiscard]] std::vector<MarketSourceRecord> load_market_sources(
    const std::filesystem::path& profile_dir);

// Validates, then writes the pretty list as a private settings file; a failed write is
// "market_sources_save_failed" and leaves the old file.
[[nodiscard]] Done save_market_sources(const std::filesystem::path& profile_dir,
                                       const std::vector<MarketSourceRecord>& sources);

// Plugins holding only their manifest, replacing a plugin of that id. Codes: "plugin_id_invalid",
// the part's validator's ("plugin_background_invalid" for a theme naming a picture;
// "plugin_remote_control_invalid" for another mode), the manifest validator's, the writer's.
[[nodiscard]] std::expected<Manifest, std::string> market_install_menu(
    const std::filesystem::path& plugins_dir, const EntryTexts& entry, const Menu& menu);
[[nodiscard]] std::expected<Manifest, std::string> market_install_theme(
    const std::filesystem::path& plugins_dir, const EntryTexts& entry, const Theme& theme);
// The entry's id must be `vaxo.remote-control` and its mode "builtin_e2e_v1".
[[nodiscard]] std::expected<Manifest, std::string> market_install_remote_control(
    const std::filesystem::path& plugins_dir, const EntryTexts& entry,
    const RemoteControlPlugin& part);

}  // namespace kesu::desktop_shell::plugins
