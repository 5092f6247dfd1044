// The agent's view of files and replies written by others, and the tool descriptor it writes:
// its configuration "device.json" (DeviceConfig), the shell's plugin choice "plugins-choice.json"
// (Choice), a plugin's "vaxo-plugin.json" (Manifest with its connector Spec and SecretSpec list,
// or RemotePluginManifest for the remote-control plugin), the pairing service's reply
// (MintPairResponse) and AppTool.
//
//   auto config = protocol::DeviceConfig::deserialize(text);   // unknown members refused
//   auto choice = protocol::read_plugins_choice(plugins_dir / "plugins-choice.json");
//   std::string out; protocol::AppTool{name, description, schema}.serialize(out);
//
// Every reader takes one JSON value (white space around it) as an object or as an array of the
// members in table order; all but DeviceConfig ignore unknown members. No reader checks values:
// callers do, and turn a failed reading into their own outcome.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"

namespace kesu::device_link::protocol {

namespace json = kesu::base::json;

// "device.json", written by the launcher.
struct DeviceConfig {
  std::string endpoint;
  std::string tenant_id;
  std::string device_id;

  bool operator==(const DeviceConfig&) const = default;

  // The run loop refuses a file longer than this before reading it ("config_too_large").
  static constexpr std::size_t kMaxFileBytes = 16384;

  [[nodiscard]] static std::expected<DeviceConfig, json::Error> deserialize(std::string_view text);
};

constexpr auto json_record(json::For<DeviceConfig>) {
  using T = DeviceConfig;
  return json::record<T>("Config", json::field("endpoint", &T::endpoint),
                         json::field("tenant_id", &T::tenant_id),
                         json::field("device_id", &T::device_id));
}

// The agent's view of "plugins-choice.json"; the shell's other members are ignored.
struct Choice {
  std::vector<std::string> connectors;  // plugin identifiers as they stand

  bool operator==(const Choice&) const = default;

  static constexpr std::size_t kMaxFileBytes = 262144;

  [[nodiscard]] static std::expected<Choice, json::Error> deserialize(std::string_view text);
};

constexpr auto json_record(json::For<Choice>) {
  using T = Choice;
  return json::record<T>("Choice", json::field("connectors", &T::connectors, json::defaulted))
      .ignore_unknown();
}

// Reads "plugins-choice.json": none when the file cannot be read, is not a regular file, is
// longer than Choice::kMaxFileBytes or is not a valid Choice (callers then proceed as if no
// connector had been chosen). It never blocks on a FIFO and reads at most the limit plus one byte.
[[nodiscard]] std::optional<Choice> read_plugins_choice(const std::filesystem::path& path);

// One secret a connector needs, named by `name`; its value comes from the plugin's sealed
// connector secrets.
struct SecretSpec {
  std::string name;
  std::optional<std::string> header;  // HTTP header carrying the secret
  std::optional<std::string> env;     // environment variable carrying the secret
  std::optional<std::string> prefix;  // text placed before the secret's value

  bool operator==(const SecretSpec&) const = default;

  // Reads an array of SecretSpec.
  [[nodiscard]] static std::expected<std::vector<SecretSpec>, json::Error> deserialize_list(
      std::string_view text);
};

constexpr auto json_record(json::For<SecretSpec>) {
  using T = SecretSpec;
  constexpr unsigned d = json::defaulted;
  return json::record<T>("SecretSpec", json::field("name", &T::name),
                         json::field("header", &T::header, d), json::field("env", &T::env, d),
                         json::field("prefix", &T::prefix, d))
      .ignore_unknown()
      .none_as_null();
}

// The connector section of a manifest.
struct Spec {
  std::string transport;               // for example "stdio"
  std::optional<std::string> url;      // HTTP connectors
  std::optional<std::string> command;  // child-process and built-in connectors
  std::vector<std::string> args;
  std::vector<SecretSpec> secrets;

  bool operator==(const Spec&) const = default;

  // Reads the value of a manifest's `connector` member; null gives none.
  [[nodiscard]] static std::expected<std::optional<Spec>, json::Error> deserialize(
      std::string_view text);
};

constexpr auto json_record(json::For<Spec>) {
  using T = Spec;
  constexpr unsigned d = json::defaulted;
  return json::record<T>("Spec", json::field("transport", &T::transport),
                         json::field("url", &T::url, d), json::field("command", &T::command, d),
                         json::field("args", &T::args, d), json::field("secrets", &T::secrets, d))
      .ignore_unknown()
      .none_as_null();
}

// The part of a plugin's "vaxo-plugin.json" the connector host reads.
struct Manifest {
  std::string id;
  std::string kind;
  std::optional<Spec> connector;

  bool operator==(const Manifest&) const = default;

  static constexpr std::size_t kMaxFileBytes = 262144;

  [[nodiscard]] static std::expected<Manifest, json::Error> deserialize(std::string_view text);
};

constexpr auto json_record(json::For<Manifest>) {
  using T = Manifest;
  return json::record<T>("Manifest", json::field("id", &T::id), json::field("kind", &T::kind),
                         json::field("connector", &T::connector, json::defaulted))
      .ignore_unknown()
      .none_as_null();
}

// The `remote_control` section of the remote-control plugin's manifest.
struct RemoteControlManifestSpec {
  std::string mode;

  bool operator==(const RemoteControlManifestSpec&) const = default;

  // Reads the value of `remote_control`; null gives none.
  [[nodiscard]] static std::expected<std::optional<RemoteControlManifestSpec>, json::Error>
  deserialize(std::string_view text);
};

constexpr auto json_record(json::For<RemoteControlManifestSpec>) {
  using T = RemoteControlManifestSpec;
  return json::record<T>("RemoteControlManifestSpec", json::field("mode", &T::mode))
      .ignore_unknown();
}

// The remote-control plugin's "vaxo-plugin.json" as remote control reads it.
struct RemotePluginManifest {
  std::uint32_t schema = 0;
  std::string id;
  std::string kind;
  std::optional<RemoteControlManifestSpec> remote_control;

  bool operator==(const RemotePluginManifest&) const = default;

  static constexpr std::size_t kMaxFileBytes = 65536;

  [[nodiscard]] static std::expected<RemotePluginManifest, json::Error> deserialize(
      std::string_view text);
};

constexpr auto json_record(json::For<RemotePluginManifest>) {
  using T = RemotePluginManifest;
  return json::record<T>("RemotePluginManifest", json::field("schema", &T::schema),
                         json::field("id", &T::id), json::field("kind", &T::kind),
                         json::field("remote_control", &T::remote_control, json::defaulted))
      .ignore_unknown()
      .none_as_null();
}

// The pairing service's reply to a request for a pairing session.
struct MintPairResponse {
  std::string session_id;
  std::uint64_t expires_at_ms = 0;

  bool operator==(const MintPairResponse&) const = default;

  static constexpr std::size_t kMaxBodyBytes = 16384;

  [[nodiscard]] static std::expected<MintPairResponse, json::Error> deserialize(
      std::string_view text);
};

constexpr auto json_record(json::For<MintPairResponse>) {
  using T = MintPairResponse;
  return json::record<T>("MintPairResponse", json::field("session_id", &T::session_id),
                         json::field("expires_at_ms", &T::expires_at_ms))
      .ignore_unknown();
}

// The descriptor of one tool, sent to the service in the tool list. `input_schema` is written as
// it was received or built (objects with sorted keys).
struct AppTool {
  std::string name;
  std::string description;
  json::FreeValue input_schema;

  bool operator==(const AppTool&) const = default;

  // Appends the compact descriptor: name, description, input_schema; appends nothing when a
  // text is not UTF-8.
  [[nodiscard]] std::expected<void, json::WriteError> serialize(std::string& out) const;
};

constexpr auto json_record(json::For<AppTool>) {
  using T = AppTool;
  return json::record<T>("AppTool", json::field("name", &T::name),
                         json::field("description", &T::description),
                         json::field("input_schema", &T::input_schema));
}

}  // namespace kesu::device_link::protocol
