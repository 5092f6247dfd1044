// A plugin's manifest "vaxo-plugin.json": who the plugin is, its kind, and the one member that
// belongs to that kind (a companion window, a theme, a surface, a connector, a menu or the
// remote-control settings; a voice plugin carries none).
//
//   auto manifest = decode_manifest(bytes);         // the record, or the reader's message
//   std::string text = encode_manifest(*manifest);  // the whole file, no final line feed
//
// The text is the pretty layout, members in declaration order, `author` and `description` always,
// a part member only when present. Reading takes the object form (members in any order, unknown
// or repeated keys refused) or the array form of at least the seven members up to `kind`.
// Decoding imposes the record's types only: the plugin store checks the values and turns every
// decoding error into its own reason code.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "desktop-shell/records/connector.h"
#include "desktop-shell/records/plugin_parts.h"
#include "desktop-shell/records/surface.h"
#include "desktop-shell/records/theme.h"

namespace kesu::desktop_shell {

namespace json = kesu::base::json;

enum class PluginKind : std::uint8_t {
  Companion,
  Theme,
  Voice,
  Connector,
  Menu,
  RemoteControl,
  Surface
};

constexpr auto json_enum(json::For<PluginKind>) {
  return json::enumeration<PluginKind>("PluginKind", {"companion", "theme", "voice", "connector",
                                                      "menu", "remote_control", "surface"});
}

struct Manifest {
  std::uint32_t schema = 0;
  std::string id;
  std::string name;
  std::string version;
  std::string author;
  std::string description;
  PluginKind kind = PluginKind::Companion;
  std::optional<Companion> companion;
  std::optional<Theme> theme;
  std::optional<SurfaceSpec> surface;
  std::optional<Connector> connector;
  std::optional<Menu> menu;
  std::optional<RemoteControlPlugin> remote_control;

  bool operator==(const Manifest&) const = default;
};

constexpr auto json_record(json::For<Manifest>) {
  using T = Manifest;
  constexpr unsigned d = json::defaulted;
  return json::record<T>(
      "Manifest", json::field("schema", &T::schema), json::field("id", &T::id),
      json::field("name", &T::name), json::field("version", &T::version),
      json::field("author", &T::author, d), json::field("description", &T::description, d),
      json::field("kind", &T::kind), json::field("companion", &T::companion, d),
      json::field("theme", &T::theme, d), json::field("surface", &T::surface, d),
      json::field("connector", &T::connector, d), json::field("menu", &T::menu, d),
      json::field("remote_control", &T::remote_control, d));
}

// The manifest file's bytes. The texts come from the strict reader or from the plugin store's
// checked values, so they are UTF-8 and writing cannot fail.
[[nodiscard]] std::string encode_manifest(const Manifest& manifest);
// The manifest from a file's bytes: one JSON value, white space around it, nothing else.
[[nodiscard]] std::expected<Manifest, json::Error> decode_manifest(std::string_view bytes);

// The kind as a page value: its JSON string.
[[nodiscard]] json::FreeValue plugin_kind_to_json(PluginKind kind);

// Writes the member `kind` (always the plain string) into the object being written. The kind is
// read from a string or from a one-key object naming it, whose value is null.
inline void write_kind_member(json::Writer& w, PluginKind kind) {
  json::write_member(w, "kind", kind);
}

}  // namespace kesu::desktop_shell
