#include "device-link/protocol/control_client.h"

namespace kesu::device_link::protocol {

Hello Hello::for_session(const SessionIdentity& identity, DeviceStartKind start) {
  Hello hello;
  hello.capabilities = DeviceCapabilities::macos_native();
  hello.tenant_id = identity.tenant_id;
  hello.device_id = identity.device_id;
  hello.session_id = identity.session_id;
  hello.client_clock_id = identity.client_clock_id;
  hello.start = start;
  return hello;
}

SessionIdentity Hello::identity() const {
  return SessionIdentity{tenant_id, device_id, session_id, client_clock_id};
}

std::expected<Hello, json::Error> Hello::deserialize(std::string_view text) {
  return json::read<Hello>(text);
}

std::expected<ControlClientMessage, json::Error> ControlClientMessage::deserialize(
    std::string_view text) {
  auto kind = json::read<Kind>(text);
  if (!kind) return std::unexpected(std::move(kind.error()));
  return ControlClientMessage{std::move(*kind)};
}

std::expected<std::string, json::WriteError> encode_hello(const Hello& hello) {
  return json::write(hello);
}

std::expected<std::string, json::WriteError> encode_control_client_message(
    const ControlClientMessage& message) {
  return json::write(message.kind);
}

}  // namespace kesu::device_link::protocol
