// Messages of the remote WebSocket between the desktop and a paired mobile device (the remote
// peer): the clear-text opening handshake (RemoteRelayHandshake), every message the peer sends
// inside the encrypted session (RemoteToDesktop, the plaintext of one remote frame), every
// message the desktop sends there (DesktopToRemote) and the relay's notices about the peer's own
// connection (RelayTransportNotice).
//
//   auto hello = protocol::decode_remote_relay_handshake(text);     // pairing and reconnect
//   send(protocol::encode_remote_relay_handshake({protocol::RemoteRelayHandshake::ServerHello{key}}));
//   auto message = protocol::RemoteToDesktop::deserialize(plaintext.view());
//   if (!message) return remote::RemoteError(remote::RemoteError::Kind::InvalidPayload);
//   if (auto checked = message->validate(); !checked) return checked.error();
//   message->zeroize();                                             // once the token is used
//   auto text = protocol::DesktopToRemote{protocol::DesktopToRemote::Pong{ts}}.serialize();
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
#include "device-link/remote/remote_records.h"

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
  // peer identifier or label, InvalidPublicKey for a key that is not a P-256 point. A task's
  // content passes: the session answers a bad one with a receipt.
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

// What the desktop says to the peer inside the encrypted session: one message per remote frame,
// written compact with "type" first and the members in the order below.
struct DesktopToRemote {
  // A new peer must confirm the short code shown on both screens.
  struct SasRequired {
    // No member initialisers: the first alternative must be default-constructible while the
    // enclosing record is still being declared.
    std::string sas_code;  // "NNN-NNN"
    std::string device_slug;
  };
  // The hand-over at the end of a pairing or reconnect. A new pairing carries the peer's paired
  // token, which zeroize() wipes once the message has gone.
  struct Ready {
    std::string device_slug{};
    std::string peer_id{};
    remote::PeerTier tier = remote::PeerTier::TaskDispatcher;
    std::optional<base::SecretString> paired_token{};  // left out when absent
    std::optional<std::string> device_id{};            // left out when absent
  };
  struct FrameJpeg {
    std::uint64_t revision = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t captured_at_ms = 0;
    std::string jpeg_b64{};  // standard Base64 with padding
    bool operator==(const FrameJpeg&) const = default;
  };
  // The assistant's progress as the peer shows it. The members after `error` are left out while
  // they are empty, 0 or false.
  struct Projection {
    std::uint64_t revision = 0;
    std::string state{};
    std::string stage{};
    std::string response{};
    bool paused_local = false;
    bool paused_remote = false;
    std::string error{};
    std::string request_stage{};
    std::uint64_t reasoning_characters_received = 0;
    std::uint64_t turn_reasoning_characters_received = 0;
    bool output_truncated = false;
    std::uint32_t retry_attempt = 0;
    std::string continuation_reason{};
    bool resolving_physical_action = false;
    std::string task_id{};
    std::uint64_t request_seq = 0;
    std::uint64_t public_response_revision = 0;
    bool operator==(const Projection&) const = default;
  };
  struct TaskReceipt {
    bool accepted = false;
    std::string reason{};
    bool operator==(const TaskReceipt&) const = default;
  };
  struct Revoked {
    std::string reason{};
    bool operator==(const Revoked&) const = default;
  };
  struct Pong {
    std::uint64_t ts_ms = 0;  // the peer's ping time stamp, echoed
    bool operator==(const Pong&) const = default;
  };

  using Kind = std::variant<SasRequired, Ready, FrameJpeg, Projection, TaskReceipt, Revoked, Pong>;
  Kind kind;

  // The compact JSON in a wiping buffer (a "ready" may hold a paired token, and every plaintext
  // of the session is wiped when released); room for `reserve` bytes is made first. Refused when
  // a text of the message is not UTF-8.
  [[nodiscard]] std::expected<base::SecretString, json::WriteError> serialize(
      std::size_t reserve = 128) const;
  // Reads one message; only white space may follow it (peers' tests and inspection).
  [[nodiscard]] static std::expected<DesktopToRemote, json::Error> deserialize(
      std::string_view text);

  // Wipes the paired token of a "ready" and leaves it empty; other kinds are left as they are.
  void zeroize() noexcept;
};

constexpr auto json_tagged(json::For<DesktopToRemote::Kind>) {
  return json::tagged<DesktopToRemote::Kind>(
      "DesktopToRemote", "type",
      {"sas_required", "ready", "frame_jpeg", "projection", "task_receipt", "revoked", "pong"});
}
constexpr auto json_record(json::For<DesktopToRemote::SasRequired>) {
  using T = DesktopToRemote::SasRequired;
  return json::record<T>("DesktopToRemote::SasRequired", json::field("sas_code", &T::sas_code),
                         json::field("device_slug", &T::device_slug))
      .struct_variant();
}
constexpr auto json_record(json::For<DesktopToRemote::Ready>) {
  using T = DesktopToRemote::Ready;
  constexpr unsigned d = json::defaulted;
  return json::record<T>("DesktopToRemote::Ready", json::field("device_slug", &T::device_slug),
                         json::field("peer_id", &T::peer_id), json::field("tier", &T::tier),
                         json::field("paired_token", &T::paired_token, d),
                         json::field("device_id", &T::device_id, d))
      .struct_variant();
}
constexpr auto json_record(json::For<DesktopToRemote::FrameJpeg>) {
  using T = DesktopToRemote::FrameJpeg;
  return json::record<T>("DesktopToRemote::FrameJpeg", json::field("revision", &T::revision),
                         json::field("width", &T::width), json::field("height", &T::height),
                         json::field("captured_at_ms", &T::captured_at_ms),
                         json::field("jpeg_b64", &T::jpeg_b64))
      .struct_variant();
}
constexpr auto json_record(json::For<DesktopToRemote::Projection>) {
  using T = DesktopToRemote::Projection;
  constexpr unsigned o = json::defaulted | json::omit_default;
  return json::record<T>(
             "DesktopToRemote::Projection", json::field("revision", &T::revision),
             json::field("state", &T::state), json::field("stage", &T::stage),
             json::field("response", &T::response), json::field("paused_local", &T::paused_local),
             json::field("paused_remote", &T::paused_remote), json::field("error", &T::error),
             json::field("request_stage", &T::request_stage, o),
             json::field("reasoning_characters_received", &T::reasoning_characters_received, o),
             json::field("turn_reasoning_characters_received",
                         &T::turn_reasoning_characters_received, o),
             json::field("output_truncated", &T::output_truncated, o),
             json::field("retry_attempt", &T::retry_attempt, o),
             json::field("continuation_reason", &T::continuation_reason, o),
             json::field("resolving_physical_action", &T::resolving_physical_action, o),
             json::field("task_id", &T::task_id, o), json::field("request_seq", &T::request_seq, o),
             json::field("public_response_revision", &T::public_response_revision, o))
      .struct_variant();
}
constexpr auto json_record(json::For<DesktopToRemote::TaskReceipt>) {
  using T = DesktopToRemote::TaskReceipt;
  return json::record<T>("DesktopToRemote::TaskReceipt", json::field("accepted", &T::accepted),
                         json::field("reason", &T::reason))
      .struct_variant();
}
constexpr auto json_record(json::For<DesktopToRemote::Revoked>) {
  using T = DesktopToRemote::Revoked;
  return json::record<T>("DesktopToRemote::Revoked", json::field("reason", &T::reason))
      .struct_variant();
}
constexpr auto json_record(json::For<DesktopToRemote::Pong>) {
  using T = DesktopToRemote::Pong;
  return json::record<T>("DesktopToRemote::Pong", json::field("ts_ms", &T::ts_ms)).struct_variant();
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
