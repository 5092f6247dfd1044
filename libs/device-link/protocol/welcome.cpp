#include "device-link/protocol/welcome.h"

namespace kesu::device_link::protocol {

std::expected<Welcome, json::Error> Welcome::deserialize(std::string_view text) {
  return json::read<Welcome>(text);
}

std::expected<ControlServerMessage, json::Error> ControlServerMessage::deserialize(
    std::string_view text) {
  auto kind = json::read<Kind>(text);
  if (!kind) return std::unexpected(std::move(kind.error()));
  return ControlServerMessage{std::move(*kind)};
}

}  // namespace kesu::device_link::protocol
