// Market messages: the page installs an entry of a market source as a theme, menu,
// remote-control or surface plugin, installs an official companion, and reads or saves the list
// of market sources.
//
// The four install messages share five texts (`version`, `author` and `description` empty when
// missing) and carry the kind's part of a manifest, read by that record's own description
// (records/theme.h, plugin_parts.h, surface.h), the readers behind its deserialize_content; the
// sources are read as MarketSourceRecord::deserialize_content reads them. Decoding checks kinds
// only; the plugin store checks ids, entries and source lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop-shell/messages/kind.h"
#include "desktop-shell/records/market_sources.h"
#include "desktop-shell/records/plugin_parts.h"
#include "desktop-shell/records/surface.h"
#include "desktop-shell/records/theme.h"

namespace kesu::desktop_shell::message {

// Answered with the stored sources (a "market_sources" page event).
struct MarketSourcesRead {
  bool operator==(const MarketSourcesRead&) const = default;
};

// One market entry installed as a plugin of the message's kind: the entry's texts, then the
// kind's part of a manifest.
template <class T, class Part>
constexpr auto described_install(std::string_view name, std::string_view part_name, Part T::*part) {
  constexpr unsigned d = json::defaulted;
  return described_store_kind<T>(
      name, json::field("id", &T::id), json::field("name", &T::name),
      json::field("version", &T::version, d), json::field("author", &T::author, d),
      json::field("description", &T::description, d), json::field(part_name, part));
}

struct MarketInstallTheme {
  std::string id;
  std::string name;
  std::string version;
  std::string author;
  std::string description;
  Theme theme;
  bool operator==(const MarketInstallTheme&) const = default;
};

constexpr auto json_record(json::For<MarketInstallTheme>) {
  using T = MarketInstallTheme;
  return described_install<T>("Message::MarketInstallTheme", "theme", &T::theme);
}

struct MarketInstallMenu {
  std::string id;
  std::string name;
  std::string version;
  std::string author;
  std::string description;
  desktop_shell::Menu menu;  // a menu plugin's entries, not the orb's menu request
  bool operator==(const MarketInstallMenu&) const = default;
};

constexpr auto json_record(json::For<MarketInstallMenu>) {
  using T = MarketInstallMenu;
  return described_install<T>("Message::MarketInstallMenu", "menu", &T::menu);
}

struct MarketInstallRemoteControl {
  std::string id;
  std::string name;
  std::string version;
  std::string author;
  std::string description;
  RemoteControlPlugin remote_control;
  bool operator==(const MarketInstallRemoteControl&) const = default;
};

constexpr auto json_record(json::For<MarketInstallRemoteControl>) {
  using T = MarketInstallRemoteControl;
  return described_install<T>("Message::MarketInstallRemoteControl", "remote_control",
                              &T::remote_control);
}

struct MarketInstallSurface {
  std::string id;
  std::string name;
  std::string version;
  std::string author;
  std::string description;
  SurfaceSpec surface;
  bool operator==(const MarketInstallSurface&) const = default;
};

constexpr auto json_record(json::For<MarketInstallSurface>) {
  using T = MarketInstallSurface;
  return described_install<T>("Message::MarketInstallSurface", "surface", &T::surface);
}

// One of the official companions, whose pages the shell carries itself.
struct MarketInstallCompanion {
  std::string id;
  bool operator==(const MarketInstallCompanion&) const = default;
};

constexpr auto json_record(json::For<MarketInstallCompanion>) {
  return described_store_kind<MarketInstallCompanion>(
      "Message::MarketInstallCompanion", json::field("id", &MarketInstallCompanion::id));
}

// The complete list of market sources to store, in the page's order.
struct MarketSourcesSave {
  std::vector<MarketSourceRecord> sources;
  bool operator==(const MarketSourcesSave&) const = default;
};

constexpr auto json_record(json::For<MarketSourcesSave>) {
  return described_store_kind<MarketSourcesSave>(
      "Message::MarketSourcesSave", json::field("sources", &MarketSourcesSave::sources));
}

}  // namespace kesu::desktop_shell::message
