#include "device-link/protocol/agent_files.h"

#include "base/private_file.h"

namespace kesu::device_link::protocol {

std::expected<DeviceConfig, json::Error> DeviceConfig::deserialize(std::string_view text) {
  return json::read<DeviceConfig>(text);
}

std::expected<Choice, json::Error> Choice::deserialize(std::string_view text) {
  return json::read<Choice>(text);
}

std::optional<Choice> read_plugins_choice(const std::filesystem::path& path) {
  auto text =
      base::private_file::read_bounded(path, Choice::kMaxFileBytes, base::private_file::Owner::any,
                                       base::private_file::Links::follow);
  if (!text) return std::nullopt;
  auto choice = Choice::deserialize(*text);
  if (!choice) return std::nullopt;
  return std::move(*choice);
}

std::expected<std::vector<SecretSpec>, json::Error> SecretSpec::deserialize_list(
    std::string_view text) {
  return json::read<std::vector<SecretSpec>>(text);
}

std::expected<std::optional<Spec>, json::Error> Spec::deserialize(std::string_view text) {
  return json::read<std::optional<Spec>>(text);
}

std::expected<Manifest, json::Error> Manifest::deserialize(std::string_view text) {
  return json::read<Manifest>(text);
}

std::expected<std::optional<RemoteControlManifestSpec>, json::Error>
RemoteControlManifestSpec::deserialize(std::string_view text) {
  return json::read<std::optional<RemoteControlManifestSpec>>(text);
}

std::expected<RemotePluginManifest, json::Error> RemotePluginManifest::deserialize(
    std::string_view text) {
  return json::read<RemotePluginManifest>(text);
}

std::expected<MintPairResponse, json::Error> MintPairResponse::deserialize(std::string_view text) {
  return json::read<MintPairResponse>(text);
}

std::expected<void, json::WriteError> AppTool::serialize(std::string& out) const {
  auto text = json::write(*this);
  if (!text) return std::unexpected(text.error());
  out += *text;
  return {};
}

}  // namespace kesu::device_link::protocol
