// The connector part of a connector plugin: how the device agent reaches the tool server and
// which secrets the user must supply for it. The declarations never hold a secret's value: the
// plugin store seals the values apart, in the plugin's "connector-secrets.bin".
//
//   auto connector = Connector::deserialize(text);            // null gives none
//   auto from_page = Connector::deserialize_content(content, member);   // null refused
//   write_connector_member(w, *connector);                   // inside the manifest's writer
//
// The readers impose the record's types only; the plugin store checks the values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"

namespace kesu::desktop_shell {

namespace json = kesu::base::json;

// One secret the connector needs: handed over as an HTTP header (`header`) or as an environment
// variable of the child process (`env`), after an optional `prefix`.
struct ConnectorSecret {
  std::string name;
  std::string label;  // shown to the user when asking for the value
  std::optional<std::string> header;
  std::optional<std::string> env;
  std::optional<std::string> prefix;

  bool operator==(const ConnectorSecret&) const = default;
};

constexpr auto json_record(json::For<ConnectorSecret>) {
  using T = ConnectorSecret;
  constexpr unsigned d = json::defaulted;
  return json::record<T>("ConnectorSecret", json::field("name", &T::name),
                         json::field("label", &T::label, d), json::field("header", &T::header, d),
                         json::field("env", &T::env, d), json::field("prefix", &T::prefix, d));
}

struct Connector {
  std::string transport;  // "stdio", "builtin" or "http"
  std::optional<std::string> url;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::vector<ConnectorSecret> secrets;

  bool operator==(const Connector&) const = default;

  // A connector from a manifest or profile text: none for null.
  [[nodiscard]] static std::expected<std::optional<Connector>, json::Error> deserialize(
      std::string_view text);
  // A connector from a buffered page message member: the record must be there.
  [[nodiscard]] static std::expected<Connector, json::Error> deserialize_content(
      const json::Content& content, std::uint32_t root);
};

constexpr auto json_record(json::For<Connector>) {
  using T = Connector;
  constexpr unsigned d = json::defaulted;
  return json::record<T>("Connector", json::field("transport", &T::transport),
                         json::field("url", &T::url, d), json::field("command", &T::command, d),
                         json::field("args", &T::args, d), json::field("secrets", &T::secrets, d));
}

// Writes the member `connector` into the object being written: `url` and `command` only when
// present, `args` and `secrets` always.
inline void write_connector_member(json::Writer& w, const Connector& connector) {
  json::write_member(w, "connector", connector);
}

}  // namespace kesu::desktop_shell
