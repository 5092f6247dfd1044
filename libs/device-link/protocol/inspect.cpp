#include "device-link/protocol/inspect.h"

#include <variant>

#include "device-link/protocol/agent_files.h"
#include "device-link/protocol/frames_channel.h"
#include "device-link/protocol/relay_messages.h"
#include "device-link/protocol/temporal.h"
#include "device-link/protocol/welcome.h"

namespace kesu::device_link::protocol::inspect {

namespace {

using Result = std::expected<std::string, std::string>;

template <class T>
Result record(std::string_view text) {
  auto value = json::read<T>(text);
  if (!value) return std::unexpected(std::move(value.error().message));
  return json::write(*value);
}

// Messages kept as a wrapper around their variant of kinds.
template <class T>
Result message(std::string_view text) {
  auto value = T::deserialize(text);
  if (!value) return std::unexpected(std::move(value.error().message));
  return json::write(value->kind);
}

constexpr std::string_view kRedacted = "<redacted>";

Result relay(std::string_view text) {
  auto value = RelayServerMessage::deserialize(text);
  if (!value) return std::unexpected(std::move(value.error().message));
  json::Writer w;
  w.begin_object();
  w.key("type");
  w.value_string(json::Codec<RelayServerMessage::Kind>::tag(value->kind));
  std::visit(
      [&]<class A>(const A& kind) {
        if constexpr (std::is_same_v<A, RelayServerMessage::DirectOpen>) {
          json::write_member(w, "stream", kind.stream);
          json::write_member(w, "path", kind.path);
          w.key("authorization");
          w.value_string(kRedacted);
          json::write_member(w, "template_bytes", kind.template_bytes);
          json::write_member(w, "images", kind.images);
        } else {
          json::Codec<A>::write_members(w, kind);
        }
      },
      value->kind);
  w.end_object();
  return w.take();
}

constexpr Kind kKinds[] = {
    {"welcome", record<Welcome>},
    {"control", message<ControlServerMessage>},
    {"frames", message<FrameServerMessage>},
    {"relay", relay},
    {"device-config", record<DeviceConfig>},
    {"choice", record<Choice>},
    {"manifest", record<Manifest>},
    {"remote-manifest", record<RemotePluginManifest>},
    {"mint-pair", record<MintPairResponse>},
    {"temporal-request", record<TemporalRequest>},
    {"projection", record<RemoteProjectionSnapshot>},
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
