#include "desktop-shell/plugins/connectors.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/json/writer.h"
#include "base/text.h"
#include "desktop-shell/plugins/choices.h"
#include "desktop-shell/plugins/file_seam.h"
#include "desktop-shell/plugins/install.h"
#include "desktop-shell/plugins/store_common.h"
#include "desktop-shell/plugins/validation.h"
#include "device-link/labels.h"
#include "device-link/sealed.h"

namespace kesu::desktop_shell::plugins {
namespace {

namespace fs = std::filesystem;
namespace text = base::text;
namespace kc = device_link::sealed::macos_keychain;

constexpr std::size_t kMaxSecretBytes = 4096;

// A new "user.connector-" id: the clock's milliseconds, raised while the id or a working folder
// of it is there, so a fresh id never replaces an installed plugin or its secrets.
std::expected<std::string, std::string> fresh_connector_id(const fs::path& plugins_dir) {
  constexpr std::array<std::string_view, 4> kWorking = {".creating-", ".installing-", ".replaced-",
                                                        ".removing-"};
  std::uint64_t number = file_seam::now_ms();
  for (int attempt = 0; attempt < 1000; ++attempt, ++number) {
    std::string id = "user.connector-" + std::to_string(number);
    bool taken = exists_here(plugins_dir / id);
    for (std::string_view prefix : kWorking) {
      taken = taken || exists_here(plugins_dir / (std::string(prefix) + id));
    }
    if (!taken) return id;
  }
  return code("plugin_create_failed");
}

// A blank description says what the connector runs or calls.
std::string describe(const ConnectorAddRequest& request) {
  std::string described;
  if (request.description && !text::trim(*request.description).empty()) {
    described = *request.description;
  } else if (request.connector.transport == "http") {
    described = request.connector.url.value_or("");
  } else {
    std::vector<std::string_view> words;
    if (request.connector.command) words.emplace_back(*request.connector.command);
    for (const std::string& arg : request.connector.args) words.emplace_back(arg);
    for (std::string_view word : words) {
      if (!described.empty()) described += ' ';
      described += word;
    }
  }
  return std::string(text::first_scalars(described, 300));
}

}  // namespace

std::string clean_display_name(std::string_view name, std::string_view fallback) {
  std::string kept;
  std::size_t count = 0;
  while (!name.empty() && count < 60) {
    auto scalar = text::decode_first(name);
    if (!scalar) {  // not UTF-8: the byte is dropped like a control character
      name.remove_prefix(1);
      continue;
    }
    const char32_t c = scalar->scalar;
    if (c > 0x1F && (c < 0x7F || c > 0x9F)) {
      kept.append(name.substr(0, scalar->length));
      ++count;
    }
    name.remove_prefix(scalar->length);
  }
  const std::string_view trimmed = text::trim(kept);
  return std::string(trimmed.empty() ? fallback : trimmed);
}

std::expected<base::SecretBytes, std::string> connector_secret_values(
    const Connector& connector, const std::map<std::string, base::SecretString>& secrets) {
  for (const auto& [name, value] : secrets) {
    bool declared = false;
    for (const ConnectorSecret& secret : connector.secrets)
      declared = declared || secret.name == name;
    if (!declared || value.view().empty() || value.view().size() > kMaxSecretBytes) {
      return code("connector_invalid");
    }
  }
  for (const ConnectorSecret& secret : connector.secrets) {
    if (!secrets.contains(secret.name)) return code("connector_invalid");
  }
  // The map holds the names in byte order; the wiping writer leaves no copy of a value behind.
  base::json::Writer w(base::json::Style::compact, base::json::Secrecy::wipe);
  w.begin_object();
  for (const auto& [name, value] : secrets) {
    w.key(name);
    w.value_string(value.view());
  }
  w.end_object();
  auto plaintext = w.take_secret();
  if (!plaintext) return code("connector_invalid");
  return base::SecretBytes::from(plaintext->view());
}

std::string connector_secrets_associated_data(std::string_view plugin_id) {
  std::string aad(device_link::labels::kConnectorSecretsRecordPrefix);
  aad += plugin_id;
  return aad;
}

std::expected<std::vector<std::uint8_t>, std::string> seal_connector_secrets(
    platform::keychain::Keychain& keychain, std::string_view plugin_id,
    std::span<const std::uint8_t> plaintext) {
  const std::string aad = connector_secrets_associated_data(plugin_id);
  auto sealed = kc::seal_with_keychain(keychain, kc::kConnectorSecretsKey.service,
                                       kc::kConnectorSecretsKey.account,
                                       device_link::labels::bytes(aad), plaintext);
  if (!sealed) return code("connector_secret_failed");
  return *std::move(sealed);
}

namespace {

// Everything of add_connector_plugin but the choice; the key store only when values are given.
std::expected<Manifest, std::string> write_connector_plugin(const fs::path& plugins_dir,
                                                            platform::keychain::Keychain* keychain,
                                                            ConnectorAddRequest request) {
  if (validate_connector(request.connector)) return code("connector_invalid");
  const bool has_values = !request.secrets.empty();
  auto plaintext = connector_secret_values(request.connector, request.secrets);
  request.secrets.clear();
  if (!plaintext) return std::unexpected(plaintext.error());

  Manifest manifest;
  manifest.schema = 1;
  manifest.description = describe(request);
  if (request.id) {
    manifest.id = *request.id;
  } else {
    auto fresh = fresh_connector_id(plugins_dir);
    if (!fresh) return std::unexpected(fresh.error());
    manifest.id = *std::move(fresh);
  }
  manifest.name = clean_display_name(request.name, kDefaultConnectorName);
  manifest.version = request.version && !request.version->empty() ? *request.version : "1.0.0";
  manifest.author = std::string(text::first_scalars(request.author.value_or(""), 60));
  manifest.kind = PluginKind::Connector;
  manifest.connector = std::move(request.connector);
  if (auto bad = validate_manifest(manifest)) return std::unexpected(*std::move(bad));

  std::vector<PluginFile> files;
  if (has_values) {
    if (keychain == nullptr) return code("connector_secret_failed");
    auto sealed = seal_connector_secrets(*keychain, manifest.id, plaintext->span());
    plaintext->clear();
    if (!sealed) return std::unexpected(sealed.error());
    files.push_back(
        {std::string(kConnectorSecretsFile), std::string(sealed->begin(), sealed->end())});
  }
  if (auto written = write_plugin_folder(plugins_dir, manifest, files); !written) {
    return std::unexpected(written.error());
  }
  return manifest;
}

}  // namespace

std::expected<Manifest, std::string> write_unsealed_connector_plugin(const fs::path& plugins_dir,
                                                                     ConnectorAddRequest request) {
  return write_connector_plugin(plugins_dir, nullptr, std::move(request));
}

std::expected<Manifest, std::string> add_connector_plugin(const fs::path& plugins_dir,
                                                          platform::keychain::Keychain& keychain,
                                                          ConnectorAddRequest request) {
  auto manifest = write_connector_plugin(plugins_dir, &keychain, std::move(request));
  if (!manifest) return manifest;
  Choice choice = load_choice(plugins_dir);
  if (std::find(choice.connectors.begin(), choice.connectors.end(), manifest->id) ==
      choice.connectors.end()) {
    choice.connectors.push_back(manifest->id);
  }
  if (!save_choice(plugins_dir, choice)) return code("plugin_choice_failed");
  return manifest;
}

}  // namespace kesu::desktop_shell::plugins
