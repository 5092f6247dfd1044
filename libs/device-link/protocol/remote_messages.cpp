#include "device-link/protocol/remote_messages.h"

namespace kesu::device_link::protocol {

namespace {

// The notices are read as an internally tagged enumeration of two kinds without members.
struct MobileDetached {};
struct MobileReattached {};
struct NoticeKind : std::variant<MobileDetached, MobileReattached> {
  using variant::variant;
};
constexpr auto json_tagged(json::For<NoticeKind>) {
  return json::tagged<NoticeKind>("RelayTransportNotice", "type",
                                  {"mobile_detached", "mobile_reattached"});
}

constexpr std::string_view kRedacted = "<redacted>";

}  // namespace

std::expected<RemoteRelayHandshake, json::Error> decode_remote_relay_handshake(
    std::string_view text) {
  auto kind = json::read<RemoteRelayHandshake::Kind>(text);
  if (!kind) return std::unexpected(std::move(kind.error()));
  return RemoteRelayHandshake{std::move(*kind)};
}

std::expected<base::SecretString, json::WriteError> encode_remote_relay_handshake(
    const RemoteRelayHandshake& handshake) {
  return json::write_secret(handshake.kind);
}

std::expected<RemoteToDesktop, json::Error> RemoteToDesktop::deserialize(std::string_view bytes) {
  auto kind = json::read<Kind>(bytes);
  if (!kind) return std::unexpected(std::move(kind.error()));
  return RemoteToDesktop{std::move(*kind)};
}

std::expected<RemoteToDesktop, json::Error> RemoteToDesktop::deserialize(
    std::span<const std::uint8_t> bytes) {
  return deserialize(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void RemoteToDesktop::zeroize() noexcept {
  if (auto* hello = std::get_if<Hello>(&kind); hello && hello->paired_token)
    hello->paired_token->clear();  // wipes the whole allocation; the token stays, empty
}

std::expected<base::SecretString, json::WriteError> DesktopToRemote::serialize(
    std::size_t reserve) const {
  json::Writer w(json::Style::compact, json::Secrecy::wipe);
  w.reserve(reserve);
  json::Codec<Kind>::write(w, kind);
  return w.take_secret();
}

std::expected<DesktopToRemote, json::Error> DesktopToRemote::deserialize(std::string_view text) {
  auto kind = json::read<Kind>(text);
  if (!kind) return std::unexpected(std::move(kind.error()));
  return DesktopToRemote{std::move(*kind)};
}

void DesktopToRemote::zeroize() noexcept {
  if (auto* ready = std::get_if<Ready>(&kind); ready && ready->paired_token)
    ready->paired_token->clear();  // wipes the whole allocation; the token stays, empty
}

std::expected<RelayTransportNotice, json::Error> decode_relay_transport_notice(
    std::string_view text) {
  auto kind = json::read<NoticeKind>(text);
  if (!kind) return std::unexpected(std::move(kind.error()));
  return kind->index() == 0 ? RelayTransportNotice::MobileDetached
                            : RelayTransportNotice::MobileReattached;
}

std::string_view relay_transport_notice_name(RelayTransportNotice notice) noexcept {
  return notice == RelayTransportNotice::MobileDetached ? "mobile_detached" : "mobile_reattached";
}

std::expected<std::string, std::string> inspect_remote_relay_handshake(std::string_view text) {
  auto handshake = decode_remote_relay_handshake(text);
  if (!handshake) return std::unexpected(std::move(handshake.error().message));
  if (auto* hello = std::get_if<RemoteRelayHandshake::ClientHello>(&handshake->kind);
      hello && hello->paired_token)
    hello->paired_token = base::SecretString::from(kRedacted);
  auto written = encode_remote_relay_handshake(*handshake);
  if (!written) return std::unexpected(std::string(json::write_error_text(written.error())));
  return std::string(written->view());
}

std::expected<std::string, std::string> inspect_relay_transport_notice(std::string_view text) {
  auto notice = decode_relay_transport_notice(text);
  if (!notice) return std::unexpected(std::move(notice.error().message));
  json::Writer w;
  w.begin_object();
  w.key("type");
  w.value_string(relay_transport_notice_name(*notice));
  w.end_object();
  return *w.take();  // a fixed ASCII name
}

}  // namespace kesu::device_link::protocol
