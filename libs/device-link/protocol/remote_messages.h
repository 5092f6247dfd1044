// Messages of the remote WebSocket between the desktop and a paired mobile device (the remote
// peer): the clear-text opening handshake (RemoteRelayHandshake), every message the peer sends
// inside the encrypted session (RemoteToDesktop, the plaintext of one remote frame) and the
// relay's notices about the peer's own connection (RelayTransportNotice).
//
//   auto hello = protocol::decode_remote_relay_handshake(text);     // pairing and reconnect
//   send(protocol::encode_remote_relay_handshake({protocol::RemoteRelayHandshake::ServerHello{key}}));
//   auto message = protocol::RemoteToDesktop::deserialize(plaintext.view());
//   if (!message) return remote::RemoteError(remote::RemoteError::Kind::InvalidPayload);
//   if (auto checked = message->validate(); !checked) return checked.error();
//   message->zeroize();                                             // once the token is used
//
// Readers check shape and types only; RemoteToDesktop::validate checks the values. Paired
// tokens are held in SecretStrings, never quoted in the readers' messages, and a message
// holding one is written only into a wiping buffer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/record.h"
#include "base/secret.h"
#include "device-link/remote/remote.h"

namespace kesu::device_link::protocol {

namespace json = kesu::base::json;

struct RemoteRelayHandshake {
  // The peer's opening message. A peer paired before presents its paired token.
  struct ClientHello {
    std::string peer_pubkey_b64;  // ephemeral P-256 point, base64url, kept as received
    std::string peer_id;
    std::string peer_label;
    std::optional<base::SecretString> paired_token;  // absent or null: none
  };
  // The desktop's answer in a reconnect.
  struct ServerHello {
    std::string desktop_pubkey_b64;  // 87 characters of unpadded base64url
    bool operator==(const ServerHello&) const = default;
  };

  using Kind = std::variant<ClientHello, ServerHello>;
  Kind kind;
};

constexpr auto json_tagged(json::For<RemoteRelayHandshake::Kind>) {
  return json::tagged<RemoteRelayHandshake::Kind>("RemoteRelayHandshake", "type",
                                                  {"client_hello", "server_hello"});
}
constexpr auto json_record(json::For<RemoteRelayHandshake::ClientHello>) {
  using T = RemoteRelayHandshake::ClientHello;
  return json::record<T>("RemoteRelayHandshake::ClientHello",
                         json::field("peer_pubkey_b64", &T::peer_pubkey_b64),
                         json::field("peer_id", &T::peer_id),
                         json::field("peer_label", &T::peer_label),
                         json::field("paired_token", &T::paired_token, json::defaulted))
      .struct_variant();
}
constexpr auto json_record(json::For<RemoteRelayHandshake::ServerHello>) {
  using T = RemoteRelayHandshake::ServerHello;
  return json::record<T>("RemoteRelayHandshake::ServerHello",
                         json::field("desktop_pubkey_b64", &T::desktop_pubkey_b64))
      .struct_variant();
}

// Reads one handshake message; only white space may follow it.
[[nodiscard]] std::expected<RemoteRelayHandshake, json::Error> decode_remote_relay_handshake(
    std::string_view text);
// Compact JSON, "type" first, then the kind's members in order; an absent token is left out.
// The text may hold a paired token, so it lives in a wiping buffer. Refused when a text of the
// message is not UTF-8.
[[nodiscard]] std::expected<base::SecretString, json::WriteError> encode_remote_relay_handshake(
    const RemoteRelayHandshake& handshake);

struct RemoteToDesktop {
  struct Hello {
    std::string peer_id;
    std::string peer_label;
    std::string peer_pubkey_b64;
    std::optional<base::SecretString> paired_token;  // absent or null: none
  };
  struct TaskSubmit {
    std::string content;  // the task text
    bool operator==(const TaskSubmit&) const = default;
  };
  struct Pause {};
  struct Resume {};
  struct Stop {};
  struct RequestFrame {};
  struct SetStream {
    bool frames = false;  // whether the desktop streams frames to the peer
    bool operator==(const SetStream&) const = default;
  };
  struct Ping {
    std::uint64_t ts_ms = 0;  // the peer's time stamp
    bool operator==(const Ping&) const = default;
  };

  using Kind = std::variant<Hello, TaskSubmit, Pause, Resume, Stop, RequestFrame, SetStream, Ping>;
  Kind kind;

  // Reads one message from the plaintext of a remote frame; only white space may follow it
  // (the frame reader's rule, applied here so that no caller can forget it). Text that is not
  // UTF-8 is refused.
  [[nodiscard]] static std::expected<RemoteToDesktop, json::Error> deserialize(
      std::string_view bytes);
  [[nodiscard]] static std::expected<RemoteToDesktop, json::Error> deserialize(
      std::span<const std::uint8_t> bytes);

  // Wipes the paired token of a "hello" and leaves it empty; other kinds are left as they are.
  void zeroize() noexcept;

  // The value checks of the peer's message (remote_validators.cpp): InvalidPayload for a bad
  // peer identifier, label or task content, InvalidPublicKey for a key that is not a P-256 point.
  [[nodiscard]] std::expected<void, remote::RemoteError> validate() const;
};

constexpr auto json_tagged(json::For<RemoteToDesktop::Kind>) {
  return json::tagged<RemoteToDesktop::Kind>(
      "RemoteToDesktop", "type",
      {"hello", "task_submit", "pause", "resume", "stop", "request_frame", "set_stream", "ping"});
}
constexpr auto json_record(json::For<RemoteToDesktop::Hello>) {
  using T = RemoteToDesktop::Hello;
  return json::record<T>("RemoteToDesktop::Hello", json::field("peer_id", &T::peer_id),
                         json::field("peer_label", &T::peer_label),
                         json::field("peer_pubkey_b64", &T::peer_pubkey_b64),
                         json::field("paired_token", &T::paired_token, json::defaulted))
      .struct_variant();
}
constexpr auto json_record(json::For<RemoteToDesktop::TaskSubmit>) {
  using T = RemoteToDesktop::TaskSubmit;
  return json::record<T>("RemoteToDesktop::TaskSubmit", json::field("content", &T::content))
      .struct_variant();
}
constexpr auto json_record(json::For<RemoteToDesktop::SetStream>) {
  using T = RemoteToDesktop::SetStream;
  return json::record<T>("RemoteToDesktop::SetStream", json::field("frames", &T::frames))
      .struct_variant();
}
constexpr auto json_record(json::For<RemoteToDesktop::Ping>) {
  using T = RemoteToDesktop::Ping;
  return json::record<T>("RemoteToDesktop::Ping", json::field("ts_ms", &T::ts_ms)).struct_variant();
}

// The relay's notices about the peer's connection to it.
enum class RelayTransportNotice : std::uint8_t { MobileDetached, MobileReattached };

// Reads one notice; other members are ignored; only white space may follow it.
[[nodiscard]] std::expected<RelayTransportNotice, json::Error> decode_relay_transport_notice(
    std::string_view text);
// "mobile_detached" or "mobile_reattached".
[[nodiscard]] std::string_view relay_transport_notice_name(RelayTransportNotice notice) noexcept;

// For inspection tools (devlink decode): the message read and written back, a paired token as
// "<redacted>", or the reader's message. The handshake is written with
// encode_remote_relay_handshake, the notice as {"type":...}.
[[nodiscard]] std::expected<std::string, std::string> inspect_remote_relay_handshake(
    std::string_view text);
[[nodiscard]] std::expected<std::string, std::string> inspect_relay_transport_notice(
    std::string_view text);

}  // namespace kesu::device_link::protocol
