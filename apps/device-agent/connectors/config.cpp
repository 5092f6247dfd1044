#include "device-agent/connectors/config.h"

#include <sys/stat.h>

#include <cstdint>

#include "base/json/reader.h"
#include "base/private_file.h"
#include "device-link/labels.h"
#include "device-link/sealed.h"

namespace kesu::device_agent::connectors {
namespace {

namespace pf = base::private_file;
namespace protocol = device_link::protocol;
namespace kc = device_link::sealed::macos_keychain;

bool is_ascii_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The ids of the choice that count: valid, each once, in order; none without a valid choice.
std::optional<std::vector<std::string>> chosen_ids(const std::filesystem::path& plugins_dir) {
  auto choice = protocol::read_plugins_choice(plugins_dir / kChoiceFileName);
  if (!choice) return std::nullopt;
  std::vector<std::string> ids;
  std::set<std::string_view> seen;
  for (const auto& id : choice->connectors) {
    if (!device_link::is_valid_plugin_id(id) || !seen.insert(id).second) continue;
    ids.push_back(id);
  }
  return ids;
}

// The unsealed secret values of a plugin; empty on every failure.
std::map<std::string, base::SecretString> read_secrets(const std::filesystem::path& plugin_dir,
                                                       std::string_view plugin_id,
                                                       platform::keychain::Keychain& keychain) {
  auto envelope =
      pf::read_bounded(plugin_dir / kSecretsFileName, SIZE_MAX, pf::Owner::any, pf::Links::follow);
  if (!envelope) return {};
  std::string label(device_link::labels::kConnectorSecretsRecordPrefix);
  label += plugin_id;
  auto plaintext = kc::unseal_with_keychain(
      keychain, kc::kConnectorSecretsKey.service, kc::kConnectorSecretsKey.account,
      device_link::labels::bytes(label),
      {reinterpret_cast<const std::uint8_t*>(envelope->data()), envelope->size()});
  if (!plaintext) return {};
  // The plaintext wipes itself when it goes.
  return parse_secret_values(plaintext->view())
      .value_or(std::map<std::string, base::SecretString>{});
}

}  // namespace

ConnectorConfig ConnectorConfig::clone() const {
  ConnectorConfig copy{plugin_id, name, spec, plugin_dir, {}};
  for (const auto& [key, value] : secrets) copy.secrets.emplace(key, value.clone());
  return copy;
}

std::string connector_name_for(std::string_view plugin_id, std::set<std::string>& given) {
  const auto dot = plugin_id.rfind('.');
  std::string base(dot == std::string_view::npos ? plugin_id : plugin_id.substr(dot + 1));
  for (char& c : base) {
    if (!is_ascii_alphanumeric(c)) c = '_';
  }
  if (base.empty()) base = "app";
  std::string name = base;
  for (std::uint64_t n = 2; given.contains(name); ++n) name = base + "_" + std::to_string(n);
  given.insert(name);
  return name;
}

std::optional<std::map<std::string, base::SecretString>> parse_secret_values(
    std::string_view plaintext) {
  base::json::TextReader reader(plaintext);
  reader.redact = true;
  if (reader.peek() != base::json::Kind::object || !reader.begin_object()) return std::nullopt;
  std::map<std::string, base::SecretString> values;
  for (;;) {
    std::string_view key;
    const int next = reader.next_key(key);
    if (next < 0) return std::nullopt;
    if (next == 0) break;
    std::string name(key);  // the key may sit in a buffer the next read reuses
    if (!reader.colon() || reader.peek() != base::json::Kind::string) return std::nullopt;
    base::SecretString value;
    if (!reader.secret_string(value)) return std::nullopt;
    values.insert_or_assign(std::move(name), std::move(value));
  }
  if (!reader.end_object() || !reader.finish()) return std::nullopt;
  return values;
}

std::vector<ConnectorConfig> read_connector_configs(const std::filesystem::path& plugins_dir,
                                                    platform::keychain::Keychain& keychain) {
  std::vector<ConnectorConfig> configs;
  const auto ids = chosen_ids(plugins_dir);
  if (!ids) return configs;
  std::set<std::string> names;
  for (const auto& id : *ids) {
    const auto plugin_dir = plugins_dir / id;
    auto text = pf::read_bounded(plugin_dir / kManifestFileName, protocol::Manifest::kMaxFileBytes,
                                 pf::Owner::any, pf::Links::follow);
    if (!text) continue;
    auto manifest = protocol::Manifest::deserialize(*text);
    if (!manifest || !manifest->connector || manifest->kind != "connector" || manifest->id != id)
      continue;
    auto secrets = read_secrets(plugin_dir, id, keychain);
    auto name = connector_name_for(id, names);
    configs.push_back(
        {id, std::move(name), std::move(*manifest->connector), plugin_dir, std::move(secrets)});
  }
  return configs;
}

PluginFileState plugin_file_state(const std::filesystem::path& path) {
  PluginFileState state{path, std::nullopt};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return state;
  PluginFileState::Status status;
  status.size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1'000'000'000) {
    status.modified = FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                               static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  }
  state.status = status;
  return state;
}

std::vector<PluginFileState> discover_chosen_plugins(const std::filesystem::path& plugins_dir) {
  std::vector<PluginFileState> fingerprint{plugin_file_state(plugins_dir / kChoiceFileName)};
  const auto ids = chosen_ids(plugins_dir);
  if (!ids) return fingerprint;
  for (const auto& id : *ids) {
    fingerprint.push_back(plugin_file_state(plugins_dir / id / kManifestFileName));
    fingerprint.push_back(plugin_file_state(plugins_dir / id / kSecretsFileName));
  }
  return fingerprint;
}

}  // namespace kesu::device_agent::connectors
