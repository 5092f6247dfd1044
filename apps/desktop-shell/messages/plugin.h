// Plugin and profile messages: the page reads the plugins view, chooses companions, themes and
// surfaces, switches the voice, step-aside and start-page options, installs, removes and creates
// plugins, adds and enables connector plugins, opens the plugins folder, and exports or imports
// the plugin profile.
//
// Decoding checks kinds only (`kind` of plugin_choose is free text, `tint` and `blur` any byte);
// the intake and the plugin store check the values. A connector is read by Connector's own
// description (records/connector.h), the reader behind Connector::deserialize_content.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "desktop-shell/messages/kind.h"
#include "desktop-shell/records/connector.h"

namespace kesu::desktop_shell::message {

// Requests without members: the plugins view, a folder pick to install from, the plugins folder
// opened in the file manager, the profile export (not the profile document of the same name).
struct PluginsRead {
  bool operator==(const PluginsRead&) const = default;
};
struct PluginInstall {
  bool operator==(const PluginInstall&) const = default;
};
struct PluginsOpenFolder {
  bool operator==(const PluginsOpenFolder&) const = default;
};
struct PluginProfileExport {
  bool operator==(const PluginProfileExport&) const = default;
};

// Choose a companion, a theme or the active surface: an installed plugin (`id`; for a surface,
// none clears it) or a built-in choice (`builtin`).
struct PluginChoose {
  std::string kind;
  std::optional<std::string> id;
  std::optional<std::string> builtin;
  bool operator==(const PluginChoose&) const = default;
};

constexpr auto json_record(json::For<PluginChoose>) {
  using T = PluginChoose;
  return described_store_kind<T>("Message::PluginChoose", json::field("kind", &T::kind),
                                 json::field("id", &T::id), json::field("builtin", &T::builtin));
}

// The voice, step-aside and start-page options: one switch each.
struct PluginVoice {
  bool enabled = false;
  bool operator==(const PluginVoice&) const = default;
};

constexpr auto json_record(json::For<PluginVoice>) {
  return described_store_kind<PluginVoice>("Message::PluginVoice",
                                           json::field("enabled", &PluginVoice::enabled));
}

struct PluginStepAside {
  bool enabled = false;
  bool operator==(const PluginStepAside&) const = default;
};

constexpr auto json_record(json::For<PluginStepAside>) {
  return described_store_kind<PluginStepAside>("Message::PluginStepAside",
                                               json::field("enabled", &PluginStepAside::enabled));
}

struct PluginStartPage {
  bool enabled = false;
  bool operator==(const PluginStartPage&) const = default;
};

constexpr auto json_record(json::For<PluginStartPage>) {
  return described_store_kind<PluginStartPage>("Message::PluginStartPage",
                                               json::field("enabled", &PluginStartPage::enabled));
}

struct PluginRemove {
  std::string id;
  bool operator==(const PluginRemove&) const = default;
};

constexpr auto json_record(json::For<PluginRemove>) {
  return described_store_kind<PluginRemove>("Message::PluginRemove",
                                            json::field("id", &PluginRemove::id));
}

// A companion made of a picture the user picks: `whole` fits it whole, else round.
struct PluginCreateCompanion {
  std::string name;
  bool whole = false;
  bool operator==(const PluginCreateCompanion&) const = default;
};

constexpr auto json_record(json::For<PluginCreateCompanion>) {
  using T = PluginCreateCompanion;
  return described_store_kind<T>("Message::PluginCreateCompanion", json::field("name", &T::name),
                                 json::field("whole", &T::whole));
}

// A theme on a built-in base; with `picture` the user first picks a background picture.
struct PluginCreateTheme {
  std::string name;
  std::string base;
  std::optional<std::string> accent;
  bool picture = false;
  std::uint8_t tint = 0;
  std::uint8_t blur = 0;
  bool operator==(const PluginCreateTheme&) const = default;
};

constexpr auto json_record(json::For<PluginCreateTheme>) {
  using T = PluginCreateTheme;
  return described_store_kind<T>("Message::PluginCreateTheme", json::field("name", &T::name),
                                 json::field("base", &T::base), json::field("accent", &T::accent),
                                 json::field("picture", &T::picture), json::field("tint", &T::tint),
                                 json::field("blur", &T::blur));
}

// A new connector plugin with the user's secret values by secret name (sealed by the store). The
// optional texts have defaults, so an array form may stop before them only at `connector`.
struct PluginConnectorAdd {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::string> author;
  std::optional<std::string> description;
  std::optional<std::string> version;
  Connector connector;
  std::map<std::string, std::string> secrets;  // a repeated name keeps its later value
  bool operator==(const PluginConnectorAdd&) const = default;
};

constexpr auto json_record(json::For<PluginConnectorAdd>) {
  using T = PluginConnectorAdd;
  constexpr unsigned d = json::defaulted;
  return described_store_kind<T>(
      "Message::PluginConnectorAdd", json::field("id", &T::id, d), json::field("name", &T::name),
      json::field("author", &T::author, d), json::field("description", &T::description, d),
      json::field("version", &T::version, d), json::field("connector", &T::connector),
      json::field("secrets", &T::secrets, d));
}

struct PluginConnectorEnable {
  std::string id;
  bool enabled = false;
  bool operator==(const PluginConnectorEnable&) const = default;
};

constexpr auto json_record(json::For<PluginConnectorEnable>) {
  using T = PluginConnectorEnable;
  return described_store_kind<T>("Message::PluginConnectorEnable", json::field("id", &T::id),
                                 json::field("enabled", &T::enabled));
}

// The whole profile document as JSON text inside a string; the store parses it.
struct PluginProfileImport {
  std::string json;
  bool operator==(const PluginProfileImport&) const = default;
};

constexpr auto json_record(json::For<PluginProfileImport>) {
  return described_store_kind<PluginProfileImport>("Message::PluginProfileImport",
                                                   json::field("json", &PluginProfileImport::json));
}

}  // namespace kesu::desktop_shell::message
