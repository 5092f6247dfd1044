// Plugin profiles: the document that carries a user's market sources and installed plugins
// (theme, connector, menu, remote-control and surface plugins; never a secret) from one
// installation to another, and the summary an import returns to the page.
//
//   std::string text = encode_profile_export(profile);    // pretty text, no final line feed
//   json::FreeValue page = profile_export_to_json(profile);
//   auto profile = decode_profile_export(text);            // the record, or the reader's message
//   json::FreeValue result = import_result_to_json(summary);
//
// Decoding imposes the records' types only: the plugin store checks sizes, the schema and every
// imported value, and turns a decoding error into its own reason code.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "desktop-shell/records/connector.h"
#include "desktop-shell/records/manifest.h"
#include "desktop-shell/records/market_sources.h"
#include "desktop-shell/records/plugin_parts.h"
#include "desktop-shell/records/surface.h"
#include "desktop-shell/records/theme.h"

namespace kesu::desktop_shell {

namespace json = kesu::base::json;

// One installed plugin: its manifest members without `schema` and `companion`, and whether a
// connector plugin was switched on.
struct ExportedPluginEntry {
  std::string id;
  std::string name;
  std::string version;
  std::string author;
  std::string description;
  PluginKind kind = PluginKind::Companion;
  std::optional<bool> enabled;
  std::optional<Theme> theme;
  std::optional<SurfaceSpec> surface;
  std::optional<Menu> menu;
  std::optional<RemoteControlPlugin> remote_control;
  std::optional<Connector> connector;

  bool operator==(const ExportedPluginEntry&) const = default;
};

constexpr auto json_record(json::For<ExportedPluginEntry>) {
  using T = ExportedPluginEntry;
  constexpr unsigned d = json::defaulted;
  return json::record<T>(
      "ExportedPluginEntry", json::field("id", &T::id), json::field("name", &T::name),
      json::field("version", &T::version), json::field("author", &T::author, d),
      json::field("description", &T::description, d), json::field("kind", &T::kind),
      json::field("enabled", &T::enabled, d), json::field("theme", &T::theme, d),
      json::field("surface", &T::surface, d), json::field("menu", &T::menu, d),
      json::field("remote_control", &T::remote_control, d),
      json::field("connector", &T::connector, d));
}

struct PluginProfileExport {
  std::uint32_t schema = 0;
  std::uint64_t exported_at_ms = 0;
  std::vector<MarketSourceRecord> sources;
  std::vector<ExportedPluginEntry> installed;

  bool operator==(const PluginProfileExport&) const = default;
};

constexpr auto json_record(json::For<PluginProfileExport>) {
  using T = PluginProfileExport;
  constexpr unsigned d = json::defaulted;
  return json::record<T>("PluginProfileExport", json::field("schema", &T::schema),
                         json::field("exported_at_ms", &T::exported_at_ms),
                         json::field("sources", &T::sources, d),
                         json::field("installed", &T::installed, d));
}

// What a successful import did.
struct ProfileImportSummary {
  std::vector<std::string> installed_ids;
  std::vector<std::string> needs_secrets_ids;  // connector plugins still lacking their secrets
  std::vector<std::string> skipped_ids;
  std::uint64_t sources_added = 0;
};

constexpr auto json_record(json::For<ProfileImportSummary>) {
  using T = ProfileImportSummary;
  return json::record<T>("ProfileImportSummary", json::field("installed_ids", &T::installed_ids),
                         json::field("needs_secrets_ids", &T::needs_secrets_ids),
                         json::field("skipped_ids", &T::skipped_ids),
                         json::field("sources_added", &T::sources_added));
}

// The document's pretty text. Writing cannot fail (the texts are UTF-8, as for manifests).
[[nodiscard]] std::string encode_profile_export(const PluginProfileExport& profile);
// The document from its text: one JSON value, white space around it, nothing else.
[[nodiscard]] std::expected<PluginProfileExport, json::Error> decode_profile_export(
    std::string_view text);
// The document as a page value.
[[nodiscard]] json::FreeValue profile_export_to_json(const PluginProfileExport& profile);
// The summary as a page value.
[[nodiscard]] json::FreeValue import_result_to_json(const ProfileImportSummary& summary);
// An ordered text map as a page value: one string member per entry.
[[nodiscard]] json::FreeValue string_map_to_json(const std::map<std::string, std::string>& map);

}  // namespace kesu::desktop_shell
