// Remote-control records shared by the agent and the shell: the configuration sealed in
// "remote-control.config.sealed", the pair ticket sealed in "remote-control.ticket.sealed", the
// plain status in "remote-control.status.json", the pairing-link fragment and the device slug.
//
// Both sealed kinds use the remote-control master key of the keychain and differ by their
// associated data (labels.h), so neither envelope opens as the other. This module reads and
// writes no files: callers store the bytes it returns and hand back the bytes they read.
//
//   auto config = remote::unseal_remote_config_keychain(store, bytes);
//   if (!config) config = remote::RemoteControlConfig{.device_slug = *default_device_slug(seed)};
//   if (auto peer = config->find_verified_peer(peer_id, token.view())) admit(*peer);
//   auto envelope = remote::seal_remote_config_keychain(store, *config);
//   auto fragment = remote::format_pair_url_fragment(session, slug, pubkey_text, psk, expiry_s);
//
// Tokens, pre-shared keys and the texts made from them live in wiping buffers; the fragment
// holds the pre-shared key and is a SecretString.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "base/secret.h"
#include "device-link/remote/remote.h"
#include "platform/keychain.h"

namespace kesu::device_link::remote {

namespace json = kesu::base::json;

// The rights of a paired peer in a session.
enum class PeerTier : std::uint8_t { TaskDispatcher, ReadOnlySupervisor };
constexpr auto json_enum(json::For<PeerTier>) {
  return json::enumeration<PeerTier>("PeerTier", {"task_dispatcher", "read_only_supervisor"});
}

// The user's answer to a short-code request.
enum class SasAction : std::uint8_t { Approve, Reject };
constexpr auto json_enum(json::For<SasAction>) {
  return json::enumeration<SasAction>("SasAction", {"approve", "reject"});
}

// One paired mobile device. The token itself is never stored, only its SHA-256 digest.
struct PairedPeerRecord {
  std::string peer_id{};
  std::string label{};
  std::string paired_token_sha256{};  // 64 lower-case hexadecimal digits
  PeerTier tier = PeerTier::TaskDispatcher;
  std::uint64_t created_at_ms = 0;
  std::uint64_t last_seen_ms = 0;

  bool operator==(const PairedPeerRecord&) const = default;
};
constexpr auto json_record(json::For<PairedPeerRecord>) {
  using T = PairedPeerRecord;
  return json::record<T>(
      "PairedPeerRecord", json::field("peer_id", &T::peer_id), json::field("label", &T::label),
      json::field("paired_token_sha256", &T::paired_token_sha256), json::field("tier", &T::tier),
      json::field("created_at_ms", &T::created_at_ms),
      json::field("last_seen_ms", &T::last_seen_ms));
}

struct SasDecision {
  std::string session_id{};
  std::string peer_id{};
  SasAction action = SasAction::Approve;
  PeerTier tier = PeerTier::TaskDispatcher;
  std::uint64_t decided_at_ms = 0;

  bool operator==(const SasDecision&) const = default;
};
constexpr auto json_record(json::For<SasDecision>) {
  using T = SasDecision;
  return json::record<T>("SasDecision", json::field("session_id", &T::session_id),
                         json::field("peer_id", &T::peer_id), json::field("action", &T::action),
                         json::field("tier", &T::tier, json::defaulted),
                         json::field("decided_at_ms", &T::decided_at_ms));
}

struct RemoteControlConfig {
  bool enabled = false;
  std::string device_slug{};
  bool require_sas_for_new_peer = true;
  PeerTier default_tier = PeerTier::TaskDispatcher;
  std::uint64_t revocation_epoch = 0;  // raised when every peer is revoked
  std::vector<PairedPeerRecord> paired_peers{};
  std::vector<SasDecision> sas_decisions{};
  std::uint64_t pair_request_nonce = 0;  // the shell raises it to ask for a pairing

  bool operator==(const RemoteControlConfig&) const = default;

  // The first record of peer_id whose stored digest is the SHA-256 of the token, compared in
  // constant time; none for an empty token. A digest not written as 64 lower-case digits never
  // matches.
  [[nodiscard]] std::optional<PairedPeerRecord> find_verified_peer(
      std::string_view peer_id, std::string_view paired_token) const;

  // Forgets every paired peer: the epoch one higher (staying at the largest value), no peers and
  // no short-code decisions; the rest is kept. Only the record changes: whoever stores it holds
  // the configuration lock from load to rename.
  void revoke_all() noexcept;
};
constexpr auto json_record(json::For<RemoteControlConfig>) {
  using T = RemoteControlConfig;
  constexpr unsigned d = json::defaulted;
  return json::record<T>("RemoteControlConfig", json::field("enabled", &T::enabled, d),
                         json::field("device_slug", &T::device_slug),
                         json::field("require_sas_for_new_peer", &T::require_sas_for_new_peer, d),
                         json::field("default_tier", &T::default_tier, d),
                         json::field("revocation_epoch", &T::revocation_epoch, d),
                         json::field("paired_peers", &T::paired_peers, d),
                         json::field("sas_decisions", &T::sas_decisions, d),
                         json::field("pair_request_nonce", &T::pair_request_nonce, d));
}

// The pairing session the agent prepared, for the shell to show as a code.
struct RemotePairTicket {
  std::string session_id{};
  base::SecretString pair_url_fragment{};  // holds the pairing pre-shared key
  std::string device_slug{};
  std::uint64_t expires_at_ms = 0;
  std::uint64_t created_at_ms = 0;
  std::uint64_t revocation_epoch = 0;
};
constexpr auto json_record(json::For<RemotePairTicket>) {
  using T = RemotePairTicket;
  return json::record<T>("RemotePairTicket", json::field("session_id", &T::session_id),
                         json::field("pair_url_fragment", &T::pair_url_fragment),
                         json::field("device_slug", &T::device_slug),
                         json::field("expires_at_ms", &T::expires_at_ms),
                         json::field("created_at_ms", &T::created_at_ms),
                         json::field("revocation_epoch", &T::revocation_epoch));
}

struct ActiveRemotePeer {
  std::string session_id{};
  std::string peer_id{};
  std::string peer_label{};
  PeerTier tier = PeerTier::TaskDispatcher;
  std::uint64_t connected_at_ms = 0;
  std::uint64_t last_activity_ms = 0;

  bool operator==(const ActiveRemotePeer&) const = default;
};
constexpr auto json_record(json::For<ActiveRemotePeer>) {
  using T = ActiveRemotePeer;
  return json::record<T>("ActiveRemotePeer", json::field("session_id", &T::session_id),
                         json::field("peer_id", &T::peer_id),
                         json::field("peer_label", &T::peer_label), json::field("tier", &T::tier),
                         json::field("connected_at_ms", &T::connected_at_ms),
                         json::field("last_activity_ms", &T::last_activity_ms));
}

struct PendingSasRequest {
  std::string session_id{};
  std::string peer_id{};
  std::string peer_label{};
  std::string sas_code{};  // "NNN-NNN"
  std::uint64_t expires_at_ms = 0;

  bool operator==(const PendingSasRequest&) const = default;
};
constexpr auto json_record(json::For<PendingSasRequest>) {
  using T = PendingSasRequest;
  return json::record<T>(
      "PendingSasRequest", json::field("session_id", &T::session_id),
      json::field("peer_id", &T::peer_id), json::field("peer_label", &T::peer_label),
      json::field("sas_code", &T::sas_code), json::field("expires_at_ms", &T::expires_at_ms));
}

// What the agent publishes about remote control. A status is complete on its own.
struct RemoteControlStatus {
  bool plugin_installed = false;
  bool enabled = false;
  std::vector<ActiveRemotePeer> connected_peers{};  // always written; absent reads none
  std::optional<PendingSasRequest> pending_sas{};   // left out when none; absent or null reads none
  std::string relay_state{};  // the agent's remote-control state, carried as text
  std::uint64_t revocation_epoch = 0;
  std::uint64_t updated_at_ms = 0;

  bool operator==(const RemoteControlStatus&) const = default;
};
constexpr auto json_record(json::For<RemoteControlStatus>) {
  using T = RemoteControlStatus;
  return json::record<T>(
      "RemoteControlStatus", json::field("plugin_installed", &T::plugin_installed),
      json::field("enabled", &T::enabled),
      json::field("connected_peers", &T::connected_peers, json::defaulted),
      json::field("pending_sas", &T::pending_sas), json::field("relay_state", &T::relay_state),
      json::field("revocation_epoch", &T::revocation_epoch),
      json::field("updated_at_ms", &T::updated_at_ms));
}

// 3 to 48 bytes of a-z, 0-9 and "-", neither first nor last a "-".
[[nodiscard]] bool validate_device_slug(std::string_view slug) noexcept;

// "desktop-" + 7 characters of a 32-letter code + "-" + adjective + "-" + noun, all taken from
// SHA-256 of the seed's bytes. Always 25 to 31 bytes and always a valid slug; the only failure is
// "sha256_unavailable".
[[nodiscard]] std::expected<std::string, std::string> default_device_slug(std::string_view seed);

// Seals under the given 32-byte key: InvalidDeviceSlug (nothing sealed), InvalidPayload (the
// text cannot be produced, e.g. a member that is not UTF-8), SealedState with the sealed layer's
// code.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, RemoteError> seal_remote_config(
    std::span<const std::uint8_t> key, const RemoteControlConfig& config);
// Opens and reads: SealedState (envelope), InvalidPayload (any reading error; the reader's
// detail is dropped), InvalidDeviceSlug.
[[nodiscard]] std::expected<RemoteControlConfig, RemoteError> unseal_remote_config(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> envelope);
// The same under the keychain's remote-control key; sealing creates it on first use, opening
// never does ("keychain_key_missing").
[[nodiscard]] std::expected<std::vector<std::uint8_t>, RemoteError> seal_remote_config_keychain(
    platform::keychain::Keychain& keychain, const RemoteControlConfig& config);
[[nodiscard]] std::expected<RemoteControlConfig, RemoteError> unseal_remote_config_keychain(
    platform::keychain::Keychain& keychain, std::span<const std::uint8_t> envelope);

// Seals a ticket as it is (its members are not checked): InvalidPayload, SealedState.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, RemoteError> seal_remote_pair_ticket(
    std::span<const std::uint8_t> key, const RemotePairTicket& ticket);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, RemoteError>
seal_remote_pair_ticket_keychain(platform::keychain::Keychain& keychain,
                                 const RemotePairTicket& ticket);

// "v=1&t=<session>&s=<slug>&p=<public key text>&k=<psk, 22 characters>&e=<expiry>". Checked in
// order: InvalidPairingUrl (session not 1 to 128 of A-Z a-z 0-9 _ -), InvalidDeviceSlug,
// InvalidPublicKey (not unpadded base64url of 65 bytes starting with 0x04).
[[nodiscard]] std::expected<base::SecretString, RemoteError> format_pair_url_fragment(
    std::string_view session_id, std::string_view device_slug,
    std::string_view desktop_public_key_b64, const RemotePsk& psk, std::uint64_t expiry_seconds);

// Compact JSON of the status; pending_sas only when a request is pending. InvalidPayload when
// the text cannot be produced (a member that is not UTF-8).
[[nodiscard]] std::expected<std::string, RemoteError> encode_remote_status(
    const RemoteControlStatus& status);

// The shell's reading of the status file's bytes, in object or array form at every level:
// InvalidPayload for anything the strict reader refuses (its message is dropped).
[[nodiscard]] std::expected<RemoteControlStatus, RemoteError> decode_remote_status(
    std::string_view bytes);

// Opens a sealed pair ticket under the given 32-byte key: SealedState with the sealed layer's code
// ("sealed_envelope_invalid", "sealed_decrypt_failed"), InvalidPayload for a plaintext that is no
// ticket. No member is checked further (an expired ticket opens). The plaintext, and the fragment
// of a ticket that fails to read, are wiped on every path.
[[nodiscard]] std::expected<RemotePairTicket, RemoteError> unseal_remote_pair_ticket(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> sealed);
// The same under the keychain's remote-control key, which is never created here: SealedState
// with the lookup's code, or "keychain_key_missing".
[[nodiscard]] std::expected<RemotePairTicket, RemoteError> unseal_remote_pair_ticket_keychain(
    platform::keychain::Keychain& keychain, std::span<const std::uint8_t> sealed);

}  // namespace kesu::device_link::remote
