#include "device-link/protocol/inspect.h"

#include <array>
#include <map>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/secret.h"
#include "device-link/protocol/action_json.h"

#include "device-link/protocol/agent_files.h"
#include "device-link/protocol/frames_channel.h"
#include "device-link/protocol/relay_messages.h"
#include "device-link/protocol/remote_messages.h"
#include "device-link/protocol/temporal.h"
#include "device-link/protocol/welcome.h"

namespace kesu::device_link::protocol::inspect {

namespace {

using Result = std::expected<std::string, std::string>;

constexpr std::string_view kRedacted = "<redacted>";

template <class T>
struct IsSequence : std::false_type {};
template <class T>
struct IsSequence<std::vector<T>> : std::true_type {};
template <class T, std::size_t N>
struct IsSequence<std::array<T, N>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V>
struct IsMap<std::map<std::string, V>> : std::true_type {};

// Walks a value by its description, as the compact writer does, except that every absent
// optional member is written as null and secrets as "<redacted>", at every level.
template <class T>
void write_back(json::Writer& w, const T& value);

template <class T>
void write_back_members(json::Writer& w, const T& record) {
  constexpr auto& desc = json::Codec<T>::desc;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((w.key(std::get<I>(desc.fields).name),
      write_back(w, record.*(std::get<I>(desc.fields).member))),
     ...);
  }
  (std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(desc.fields)>>>{});
}

template <class T>
void write_back(json::Writer& w, const T& value) {
  if constexpr (std::is_same_v<T, base::SecretString>) {
    w.value_string(kRedacted);
  } else if constexpr (std::is_same_v<T, kesu::action::Action>) {
    write_back(w, to_form(value));  // an action is written as its tagged form
  } else if constexpr (json::is_optional<T>) {
    if (value)
      write_back(w, *value);
    else
      w.value_null();
  } else if constexpr (IsSequence<T>::value) {
    w.begin_array();
    for (const auto& e : value) write_back(w, e);
    w.end_array();
  } else if constexpr (IsMap<T>::value) {
    w.begin_object();
    for (const auto& [k, e] : value) {
      w.key(k);
      write_back(w, e);
    }
    w.end_object();
  } else if constexpr (json::DescribedTagged<T>) {
    constexpr auto& desc = json::Codec<T>::desc;
    w.begin_object();
    w.key(desc.tag);
    w.value_string(desc.tags[value.index()]);
    std::visit(
        [&]<class A>(const A& kind) {
          if constexpr (json::DescribedRecord<A>) write_back_members(w, kind);
        },
        value);
    w.end_object();
  } else if constexpr (json::DescribedRecord<T>) {
    w.begin_object();
    write_back_members(w, value);
    w.end_object();
  } else {
    json::Codec<T>::write(w, value);  // scalars, enumerations, free trees, custom forms
  }
}

template <class T>
Result written_back(const T& value) {
  json::Writer w;
  write_back(w, value);
  auto text = w.take();
  if (!text) return std::unexpected(std::string(json::write_error_text(text.error())));
  return std::move(*text);
}

template <class T>
Result record(std::string_view text) {
  auto value = json::read<T>(text);
  if (!value) return std::unexpected(std::move(value.error().message));
  return written_back(*value);
}

// Messages kept as a wrapper around their variant of kinds.
template <class T>
Result message(std::string_view text) {
  auto value = T::deserialize(text);
  if (!value) return std::unexpected(std::move(value.error().message));
  return written_back(value->kind);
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
