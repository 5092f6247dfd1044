#include "device-link/protocol/relay_messages.h"

namespace kesu::device_link::protocol {

std::expected<RelayServerMessage, json::Error> RelayServerMessage::deserialize(
    std::string_view text) {
  auto kind = json::read<Kind>(text);
  if (!kind) return std::unexpected(std::move(kind.error()));
  return RelayServerMessage{std::move(*kind)};
}

std::expected<std::string, json::WriteError> encode_relay_client_message(
    const RelayClientMessage& message) {
  return json::write(message.kind);
}

}  // namespace kesu::device_link::protocol
