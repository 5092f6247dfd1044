#include "desktop-shell/plugins/profile.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "desktop-shell/plugins/choices.h"
#include "desktop-shell/plugins/connectors.h"
#include "desktop-shell/plugins/file_seam.h"
#include "desktop-shell/plugins/folders.h"
#include "desktop-shell/plugins/install.h"
#include "desktop-shell/plugins/market.h"
#include "desktop-shell/plugins/store_common.h"
#include "desktop-shell/plugins/validation.h"
#include "desktop-shell/records/surface_state.h"

namespace kesu::desktop_shell::plugins {
namespace {

namespace fs = std::filesystem;
namespace text = base::text;
using Code = std::optional<std::string>;

EntryTexts texts_of(const ExportedPluginEntry& e) {
  return {e.id, e.name, e.version, e.author, e.description};
}

// The part the kind needs, and every other part absent.
Code check_parts(const ExportedPluginEntry& e) {
  const int parts = int(e.theme.has_value()) + int(e.surface.has_value()) +
                    int(e.menu.has_value()) + int(e.remote_control.has_value()) +
                    int(e.connector.has_value());
  switch (e.kind) {
    case PluginKind::Companion:
    case PluginKind::Voice:
      if (parts != 0) return "plugin_kind_mismatch";
      return std::nullopt;
    case PluginKind::Theme:
      if (!e.theme) return "plugin_theme_missing";
      if (e.theme->background) return "plugin_background_invalid";
      if (auto bad = validate_theme(*e.theme)) return bad;
      break;
    case PluginKind::Connector:
      if (!e.connector) return "connector_invalid";
      if (auto bad = validate_connector(*e.connector)) return bad;
      break;
    case PluginKind::Menu:
      if (!e.menu) return "plugin_menu_missing";
      if (auto bad = validate_menu(e.menu->items)) return bad;
      break;
    case PluginKind::RemoteControl:
      if (e.id != kRemoteControlPluginId) return "plugin_id_invalid";
      if (!e.remote_control) return "plugin_remote_control_missing";
      if (e.remote_control->mode != "builtin_e2e_v1") return "plugin_remote_control_invalid";
      break;
    case PluginKind::Surface:
      if (!e.surface) return "plugin_surface_missing";
      if (!surface_spec_in_bounds(*e.surface)) return "plugin_surface_invalid";
      break;
  }
  return parts == 1 ? std::nullopt : Code("plugin_kind_mismatch");
}

Code check_entry(const ExportedPluginEntry& e, std::set<std::string>& seen) {
  if (!is_valid_plugin_id(e.id) || !seen.insert(e.id).second) return "plugin_id_invalid";
  if (text::trim(e.name).empty() || !text_within(e.name, 60) || !text_within(e.author, 60) ||
      !text_within(e.description, 300)) {
    return "profile_invalid";
  }
  if (!e.version.empty() && (e.version.size() > 32 || !version_chars(e.version))) {
    return "plugin_version_invalid";
  }
  return check_parts(e);
}

// Takes the connector out of the choice: whatever installed it, it stays off until the user
// switches it on.
Done switch_off(const fs::path& plugins_dir, std::string_view id) {
  Choice choice = load_choice(plugins_dir);
  std::erase(choice.connectors, id);
  return save_choice(plugins_dir, choice);
}

// A connector that was on before it is replaced goes off first, so the agent never finds the
// imported command or address switched on, not even between the writes.
Done off_before_replacing(const fs::path& plugins_dir, std::string_view id) {
  const Choice choice = load_choice(plugins_dir);
  if (std::find(choice.connectors.begin(), choice.connectors.end(), id) ==
      choice.connectors.end()) {
    return {};
  }
  return switch_off(plugins_dir, id);
}

std::expected<Manifest, std::string> install_entry(const fs::path& plugins_dir,
                                                   const ExportedPluginEntry& e) {
  const EntryTexts entry = texts_of(e);
  if (e.kind == PluginKind::Connector) {
    if (auto off = off_before_replacing(plugins_dir, e.id); !off) {
      return std::unexpected(off.error());
    }
  }
  switch (e.kind) {
    case PluginKind::Theme:
      return market_install_theme(plugins_dir, entry, *e.theme);
    case PluginKind::Menu:
      return market_install_menu(plugins_dir, entry, *e.menu);
    case PluginKind::RemoteControl:
      return market_install_remote_control(plugins_dir, entry, *e.remote_control);
    case PluginKind::Surface:
      return write_surface_plugin(plugins_dir, entry, *e.surface);
    case PluginKind::Connector: {
      if (!e.connector->secrets.empty()) {
        return import_connector_entry(plugins_dir, entry, *e.connector);
      }
      ConnectorAddRequest request;
      request.id = e.id;
      request.name = e.name;
      request.author = e.author;
      request.description = e.description;
      request.version = e.version;
      request.connector = *e.connector;
      auto manifest = write_unsealed_connector_plugin(plugins_dir, std::move(request));
      if (!manifest) return manifest;
      if (auto off = switch_off(plugins_dir, manifest->id); !off) {
        return std::unexpected(off.error());
      }
      return manifest;
    }
    default:
      return code("plugin_kind_mismatch");  // companions and voices are skipped before
  }
}

}  // namespace

PluginProfileExport collect_profile_export(const fs::path& plugins_dir,
                                           const fs::path& profile_dir) {
  const Choice choice = load_choice(plugins_dir);
  PluginProfileExport profile;
  profile.schema = 1;
  for (const InstalledPlugin& plugin : list_installed_plugins(plugins_dir)) {
    const Manifest& m = plugin.manifest;
    if (m.kind == PluginKind::Companion || m.kind == PluginKind::Voice) continue;
    ExportedPluginEntry e;
    e.id = m.id;
    e.name = m.name;
    e.version = m.version;
    e.author = m.author;
    e.description = m.description;
    e.kind = m.kind;
    switch (m.kind) {
      case PluginKind::Theme:
        e.theme = m.theme;
        if (e.theme) e.theme->background.reset();  // the picture stays behind
        break;
      case PluginKind::Connector:
        e.connector = m.connector;
        e.enabled = std::find(choice.connectors.begin(), choice.connectors.end(), m.id) !=
                    choice.connectors.end();
        break;
      case PluginKind::Menu:
        e.menu = m.menu;
        break;
      case PluginKind::RemoteControl:
        e.remote_control = m.remote_control;
        break;
      case PluginKind::Surface:
        e.surface = m.surface;
        break;
      default:
        break;
    }
    profile.installed.push_back(std::move(e));
  }
  profile.exported_at_ms = file_seam::now_ms();
  profile.sources = load_market_sources(profile_dir);
  return profile;
}

std::expected<Manifest, std::string> import_connector_entry(const fs::path& plugins_dir,
                                                            const EntryTexts& entry,
                                                            const Connector& connector) {
  if (!is_valid_plugin_id(entry.id)) return code("plugin_id_invalid");
  if (auto bad = validate_connector(connector)) return std::unexpected(*std::move(bad));
  Manifest manifest;
  manifest.schema = 1;
  manifest.id = entry.id;
  manifest.name = clean_display_name(entry.name, kDefaultConnectorName);
  manifest.version = entry.version.empty() ? "1.0.0" : entry.version;
  manifest.author = std::string(text::first_scalars(entry.author, 60));
  manifest.description = std::string(text::first_scalars(entry.description, 300));
  manifest.kind = PluginKind::Connector;
  manifest.connector = connector;
  auto written = write_manifest_plugin(plugins_dir, std::move(manifest));
  if (!written) return written;
  if (auto off = switch_off(plugins_dir, written->id); !off) return std::unexpected(off.error());
  return written;
}

std::expected<ProfileImportSummary, std::string> import_profile(const fs::path& plugins_dir,
                                                                const fs::path& profile_dir,
                                                                std::string_view text) {
  if (text.empty() || text.size() > kMaxProfileBytes || text.find('\0') != text.npos) {
    return code("profile_invalid");
  }
  auto profile = decode_profile_export(text);
  if (!profile) return code("profile_invalid");
  if (profile->schema != 1) return code("profile_schema_unsupported");
  if (profile->installed.size() > kMaxProfileEntries) return code("profile_invalid");
  if (auto bad = validate_market_sources(profile->sources)) return std::unexpected(*bad);

  ProfileImportSummary summary;
  std::vector<MarketSourceRecord> sources = load_market_sources(profile_dir);
  std::set<std::string> stored;
  for (const MarketSourceRecord& s : sources) stored.insert(s.id);
  for (const MarketSourceRecord& s : profile->sources) {
    if (stored.contains(s.id)) continue;
    sources.push_back(s);
    ++summary.sources_added;
  }
  if (auto bad = validate_market_sources(sources)) return std::unexpected(*bad);

  std::set<std::string> seen;
  for (const ExportedPluginEntry& e : profile->installed) {
    if (auto bad = check_entry(e, seen)) return std::unexpected(*bad);
  }

  if (summary.sources_added != 0) {
    if (auto saved = save_market_sources(profile_dir, sources); !saved) {
      return std::unexpected(saved.error());
    }
  }
  for (const ExportedPluginEntry& e : profile->installed) {
    if (e.kind == PluginKind::Companion || e.kind == PluginKind::Voice) {
      summary.skipped_ids.push_back(e.id);
      continue;
    }
    auto installed = install_entry(plugins_dir, e);
    if (!installed) return std::unexpected(installed.error());
    summary.installed_ids.push_back(e.id);
    if (e.kind == PluginKind::Connector && !e.connector->secrets.empty()) {
      summary.needs_secrets_ids.push_back(e.id);
    }
  }
  return summary;
}

}  // namespace kesu::desktop_shell::plugins
