#include "device-link/protocol/inspect.h"

#include <string>
#include <utility>

#include "base/json/inspect.h"
#include "device-link/protocol/action_json.h"
#include "device-link/protocol/agent_files.h"
#include "device-link/protocol/frames_channel.h"
#include "device-link/protocol/relay_messages.h"
#include "device-link/protocol/remote_messages.h"
#include "device-link/protocol/temporal.h"
#include "device-link/protocol/welcome.h"

// An action is shown as its tagged form, the described equivalent of its hand-written codec.
namespace kesu::action {
inline auto json_inspect_form(const Action& action) {
  return device_link::protocol::to_form(action);
}
}  // namespace kesu::action

namespace kesu::device_link::protocol::inspect {

namespace {

using Result = std::expected<std::string, std::string>;

Result shown(std::expected<std::string, json::WriteError> text) {
  if (!text) return std::unexpected(std::string(json::write_error_text(text.error())));
  return std::move(*text);
}

template <class T>
Result record(std::string_view text) {
  auto value = json::read<T>(text);
  if (!value) return std::unexpected(std::move(value.error().message));
  return shown(json::inspected(*value));
}

// Messages kept as a wrapper around their variant of kinds.
template <class T>
Result message(std::string_view text) {
  auto value = T::deserialize(text);
  if (!value) return std::unexpected(std::move(value.error().message));
  return shown(json::inspected(value->kind));
}

constexpr Kind kKinds[] = {
    {"welcome", record<Welcome>},
    {"control", message<ControlServerMessage>},
    {"frames", message<FrameServerMessage>},
    {"relay", message<RelayServerMessage>},
    {"device-config", record<DeviceConfig>},
    {"choice", record<Choice>},
    {"manifest", record<Manifest>},
    {"remote-manifest", record<RemotePluginManifest>},
    {"mint-pair", record<MintPairResponse>},
    {"temporal-request", record<TemporalRequest>},
    {"projection", record<RemoteProjectionSnapshot>},
    {"remote-to-desktop", message<RemoteToDesktop>},
    {"handshake", inspect_remote_relay_handshake},
    {"notice", inspect_relay_transport_notice},
};

}  // namespace

std::span<const Kind> kinds() {
  return kKinds;
}

const Kind* find(std::string_view name) {
  for (const auto& k : kKinds)
    if (k.name == name) return &k;
  return nullptr;
}

}  // namespace kesu::device_link::protocol::inspect
