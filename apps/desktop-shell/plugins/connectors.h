// Connector plugins made from the plugin page: the user describes a tool server and types the
// secret values it needs; the store writes a plugin of kind connector whose manifest holds only
// the declarations, and seals the values into the plugin's "connector-secrets.bin" for the
// device agent, under the key store's connector-secrets key.
//
//   ConnectorAddRequest request{.name = "Mail", .connector = part};
//   request.secrets.emplace("api_key", base::SecretString::from(typed));
//   auto manifest = add_connector_plugin(plugins_dir, keychain, std::move(request));
//   // the manifest, switched on in the choice; or "connector_invalid", "connector_secret_failed",
//   // a validator's or the folder writer's code, or "plugin_choice_failed"
//
// The plaintext of the sealed file is the compact JSON object of the values by secret name, in
// byte order of the names, built in a wiping buffer; the associated data is the record label
// followed by the plugin id, so a file copied into another plugin's folder does not open. The
// values are wiped once sealed: they never reach a manifest, a code or a log.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"
#include "desktop-shell/records/manifest.h"
#include "platform/keychain.h"

namespace kesu::desktop_shell::plugins {

inline constexpr std::string_view kConnectorSecretsFile = "connector-secrets.bin";
inline constexpr std::string_view kDefaultConnectorName = "连接";

// The members of the page's request to add a connector.
struct ConnectorAddRequest {
  std::optional<std::string> id;  // none: a new "user.connector-" id
  std::string name;
  std::optional<std::string> author;
  std::optional<std::string> description;
  std::optional<std::string> version;
  Connector connector;
  std::map<std::string, base::SecretString> secrets;  // value by declared secret name
};

// The first 60 characters of the text that are no control characters, trimmed of Unicode white
// space; `fallback` when nothing is left.
[[nodiscard]] std::string clean_display_name(std::string_view text, std::string_view fallback);

// The plaintext of "connector-secrets.bin" for those values: {"name":"value",...} compact, names
// in byte order, nothing else. "connector_invalid" unless every declared secret has one value of
// 1 to 4,096 bytes and every value names a declared secret.
[[nodiscard]] std::expected<base::SecretBytes, std::string> connector_secret_values(
    const Connector& connector, const std::map<std::string, base::SecretString>& secrets);

// The label followed by the plugin id: what the sealed file of that plugin is bound to.
[[nodiscard]] std::string connector_secrets_associated_data(std::string_view plugin_id);

// The plaintext sealed under the connector-secrets key (made on first use), or
// "connector_secret_failed".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> seal_connector_secrets(
    platform::keychain::Keychain& keychain, std::string_view plugin_id,
    std::span<const std::uint8_t> plaintext);

// Writes the connector plugin (with its sealed secrets when values are given) and appends it to
// the choice's connectors once. The request's values are wiped whatever the outcome. Nothing is
// written before the checks, the manifest and the sealing pass; a failed choice save leaves the
// plugin installed and off ("plugin_choice_failed").
[[nodiscard]] std::expected<Manifest, std::string> add_connector_plugin(
    const std::filesystem::path& plugins_dir, platform::keychain::Keychain& keychain,
    ConnectorAddRequest request);

// add_connector_plugin without switching the plugin on, for a request without secret values
// (the key store is not needed): the plugin folder alone.
[[nodiscard]] std::expected<Manifest, std::string> write_unsealed_connector_plugin(
    const std::filesystem::path& plugins_dir, ConnectorAddRequest request);

}  // namespace kesu::desktop_shell::plugins
