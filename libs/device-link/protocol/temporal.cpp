#include "device-link/protocol/temporal.h"

namespace kesu::device_link::protocol {

std::expected<TemporalRequest, json::Error> TemporalRequest::deserialize(std::string_view text) {
  return json::read<TemporalRequest>(text);
}

std::expected<RemoteProjectionSnapshot, json::Error> RemoteProjectionSnapshot::deserialize(
    std::string_view text) {
  return json::read<RemoteProjectionSnapshot>(text);
}

}  // namespace kesu::device_link::protocol
