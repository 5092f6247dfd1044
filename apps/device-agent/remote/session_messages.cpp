#include "device-agent/remote/session_messages.h"

#include <variant>

namespace kesu::device_agent::remote {

namespace protocol = device_link::protocol;
namespace json = base::json;
using device_link::remote::RemoteError;

std::expected<std::vector<std::uint8_t>, std::string> seal_remote_message(
    const protocol::DesktopToRemote& message, device_link::remote::RemoteSessionCipher& cipher) {
  // Room for the whole text at once: a frame's Base64 is most of it.
  std::size_t reserve = 128;
  if (const auto* frame = std::get_if<protocol::DesktopToRemote::FrameJpeg>(&message.kind))
    reserve += frame->jpeg_b64.size();
  // The text is sealed where the wiping writer wrote it, and wiped with it whatever sealing
  // gives: no copy of a frame's megabytes is made, none is left behind.
  json::Writer writer(json::Style::compact, json::Secrecy::wipe);
  writer.reserve(reserve);
  json::Codec<protocol::DesktopToRemote::Kind>::write(writer, message.kind);
  if (writer.failed()) return std::unexpected(std::string("remote_encrypt_failed"));
  const auto text = writer.text();
  auto sealed =
      cipher.encrypt_frame({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  if (!sealed) return std::unexpected(std::string("remote_encrypt_failed"));
  return std::move(*sealed);
}

std::expected<protocol::RemoteToDesktop, RemoteError> open_remote_message(
    device_link::remote::RemoteSessionCipher& cipher, std::span<const std::uint8_t> bytes) {
  auto plaintext = cipher.decrypt_frame(bytes);  // a wiping buffer
  if (!plaintext) return std::unexpected(std::move(plaintext.error()));
  auto message = protocol::RemoteToDesktop::deserialize(plaintext->span());
  if (!message) return std::unexpected(RemoteError(RemoteError::Kind::InvalidPayload));
  return std::move(*message);
}

}  // namespace kesu::device_agent::remote
