// The connectors the user chose, as the agent reads them from the plugins folder the desktop
// shell keeps: "plugins-choice.json" names the chosen plugin ids in order; each plugin's folder
// (named after its id) holds its manifest "vaxo-plugin.json" and, optionally, its secret values
// sealed in "connector-secrets.bin" under the connectors' master key of the key store.
//
//   platform::keychain::FileKeychain keys(*platform::folders::key_store());
//   for (auto& config : read_connector_configs(plugins_dir, keys)) start(config);
//   auto fingerprint = discover_chosen_plugins(plugins_dir);   // compare to skip a reload
//
// Nothing here fails: a plugin with a bad id, an unreadable or invalid manifest, a manifest of
// another kind or id is left out without a trace, and secrets that cannot be opened or read
// (no master key, another plugin's envelope, values that are not texts) are simply empty. The
// master key is only ever looked up, never created.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"
#include "device-link/plugin_id.h"
#include "device-link/protocol/agent_files.h"
#include "platform/keychain.h"

namespace kesu::device_agent::connectors {

inline constexpr std::string_view kChoiceFileName = "plugins-choice.json";
inline constexpr std::string_view kManifestFileName = "vaxo-plugin.json";
inline constexpr std::string_view kSecretsFileName = "connector-secrets.bin";

// One loaded connector.
struct ConnectorConfig {
  std::string plugin_id;  // equal to its folder's name and to the manifest's id
  std::string name;       // unique among one load's configurations; first half of tool names
  device_link::protocol::Spec spec;
  std::filesystem::path plugin_dir;                   // the plugins folder joined with the id
  std::map<std::string, base::SecretString> secrets;  // secret name to value

  // A copy (secret values are copied into fresh wiping buffers).
  [[nodiscard]] ConnectorConfig clone() const;
};

// The connector name of a valid plugin id: the part after its last ".", every character but
// ASCII letters and digits made "_", "app" when that is empty; then the first of NAME, NAME_2,
// NAME_3, ... not yet in `given`, which it joins.
[[nodiscard]] std::string connector_name_for(std::string_view plugin_id,
                                             std::set<std::string>& given);

// The secret values of a plaintext: a JSON object whose members are texts (a repeated name
// keeps its last value); none for anything else.
[[nodiscard]] std::optional<std::map<std::string, base::SecretString>> parse_secret_values(
    std::string_view plaintext);

// The configurations of the chosen, valid connector plugins, in choice order (the first
// occurrence of an id counts).
[[nodiscard]] std::vector<ConnectorConfig> read_connector_configs(
    const std::filesystem::path& plugins_dir, platform::keychain::Keychain& keychain);

// A file's modification time.
struct FileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool operator==(const FileTime&) const = default;
};

// What the system reported of one file, following symbolic links: none when asking failed.
struct PluginFileState {
  struct Status {
    std::uint64_t size = 0;
    std::optional<FileTime> modified;  // none when the system's value cannot be expressed
    bool operator==(const Status&) const = default;
  };
  std::filesystem::path path;
  std::optional<Status> status;

  bool operator==(const PluginFileState&) const = default;
};

[[nodiscard]] PluginFileState plugin_file_state(const std::filesystem::path& path);

// The fingerprint of every file read_connector_configs reads: the choice file, then for each
// valid chosen id (once, in choice order) its manifest and its secrets file.
[[nodiscard]] std::vector<PluginFileState> discover_chosen_plugins(
    const std::filesystem::path& plugins_dir);

}  // namespace kesu::device_agent::connectors
