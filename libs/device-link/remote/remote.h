// End-to-end cryptography between the desktop and a paired mobile device (the remote peer).
//
// One handshake: each side makes an ephemeral P-256 key pair, they exchange public points
// (65-byte uncompressed form, sent as 87 characters of unpadded base64url), and each derives
// with ECDH and HKDF-SHA256, salted by a 16-byte pre-shared key, one AES-256-GCM key per
// direction and a six-digit short code that the user compares on both screens. From then on
// every message travels as a frame sealed by RemoteSessionCipher:
//
//   "VAXOREM1" | direction (sender's role + 1) | sequence (u64, big-endian) | ciphertext | tag
//
// with the nonce direction | 0 0 0 | sequence and the associated data header | session binding.
// Sequences start at 1 and must grow; a frame is at most 2 MiB. The mobile peer runs the mirror
// image, so every byte layout and label here is a wire format.
//
//   auto pair = RemoteEphemeralKeypair::generate();                  // handshake start
//   send(base::base64::encode_url(pair->public_key()));
//   auto session =
//       std::move(*pair).derive_session_b64(peer_text, psk, binding, RemoteRole::Desktop);
//   show(session->short_code);
//   auto frame = session->cipher.encrypt_frame(message);             // each outgoing message
//   auto plain = session->cipher.decrypt_frame(incoming);            // each incoming frame
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"

struct evp_pkey_st;

namespace kesu::device_link::remote {

// The error of every remote-control operation: fifteen plain kinds and one that carries the
// reason code of a failed sealed-file or keychain operation.
class RemoteError {
 public:
  enum class Kind : std::uint8_t {
    EntropyUnavailable,
    InvalidPublicKey,
    InvalidPsk,
    KeyAgreement,
    KeyDerivation,
    SequenceExhausted,
    InvalidFrame,
    FrameTooLarge,
    DirectionMismatch,
    Replay,
    EncryptFailed,
    DecryptFailed,
    InvalidPayload,
    InvalidDeviceSlug,
    InvalidPairingUrl,
    SealedState,
  };

  RemoteError(Kind kind) noexcept : kind_(kind) {}  // NOLINT: a plain kind converts implicitly
  static RemoteError sealed_state(std::string reason_code) {
    RemoteError e(Kind::SealedState);
    e.reason_code_ = std::move(reason_code);
    return e;
  }

  Kind kind() const noexcept { return kind_; }
  // The carried reason code of SealedState; empty for the other kinds.
  const std::string& reason_code() const noexcept { return reason_code_; }
  // The fixed display text, e.g. "remote frame sequence replay or non-monotonic".
  std::string display() const;

  friend bool operator==(const RemoteError&, const RemoteError&) = default;

 private:
  Kind kind_;
  std::string reason_code_;
};

// The fixed display text of a kind; for SealedState, the text before the carried code.
[[nodiscard]] std::string_view display_text(RemoteError::Kind kind) noexcept;

// Role of a side: the desktop (the device agent) is always 0.
enum class RemoteRole : std::uint8_t { Desktop = 0, Remote = 1 };

inline constexpr std::size_t kPublicKeyLength = 65;
inline constexpr std::size_t kPublicKeyTextLength = 87;
using PublicKey = std::array<std::uint8_t, kPublicKeyLength>;

inline constexpr std::string_view kFrameMagic = "VAXOREM1";
inline constexpr std::size_t kFrameHeaderLength = 17;
inline constexpr std::size_t kFrameOverhead = 33;  // header and tag
inline constexpr std::size_t kMaxFrameLength = 0x200000;
inline constexpr std::size_t kMaxFramePlaintext = kMaxFrameLength - kFrameOverhead;  // 2,097,119

inline constexpr std::size_t kPairedTokenLength = 43;

// The 16-byte pre-shared key of one handshake, used as the HKDF salt.
class RemotePsk {
 public:
  static constexpr std::size_t kLength = 16;
  // 16 random bytes (pairing); EntropyUnavailable when the random source fails.
  [[nodiscard]] static std::expected<RemotePsk, RemoteError> generate();
  // A key received or stored elsewhere; InvalidPsk unless exactly 16 bytes.
  [[nodiscard]] static std::expected<RemotePsk, RemoteError> from_bytes(
      std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t> bytes() const noexcept { return bytes_.span(); }
  // Overwrites the key with zeros in place, once it has served its purpose.
  void wipe() noexcept { base::secure_wipe(bytes_.span().data(), bytes_.size()); }

 private:
  explicit RemotePsk(base::SecretBytes bytes) : bytes_(std::move(bytes)) {}
  base::SecretBytes bytes_;
};

// The result of the key schedule.
struct RemoteKeys {
  std::string short_code;       // "NNN-NNN"
  base::SecretBytes key_role0;  // seals the desktop's frames
  base::SecretBytes key_role1;  // seals the remote peer's frames
};

class RemoteEphemeralKeypair;

// The cipher of one remote session. Not thread-safe: each call needs exclusive access because
// it advances the counters, which move only after a seal succeeds or a tag verifies.
//
// Only a handshake makes one (RemoteEphemeralKeypair::derive_session): its keys come from a
// fresh key agreement, so no two ciphers ever seal under the same key, role and sequence (GCM
// nonces are never reused). A cipher can be moved, never copied.
class RemoteSessionCipher {
 public:
  RemoteSessionCipher(RemoteSessionCipher&&) noexcept = default;
  RemoteSessionCipher& operator=(RemoteSessionCipher&&) noexcept = default;

  // Tests only: a cipher from given keys and counters, to reach states (a sequence near 2^64, a
  // frame from a chosen sequence) that a real session never reaches quickly. Two ciphers made
  // from the same keys and role reuse nonces: never use this outside tests.
  [[nodiscard]] static RemoteSessionCipher for_testing_from_keys(
      std::vector<std::uint8_t> binding, base::SecretBytes key_role0, base::SecretBytes key_role1,
      RemoteRole own_role, std::uint64_t next_send_sequence = 1,
      std::uint64_t last_accepted_sequence = 0);

  // Seals one message. FrameTooLarge above 2,097,119 bytes, SequenceExhausted once the
  // sequence 2^64 - 2 has been used, EncryptFailed.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, RemoteError> encrypt_frame(
      std::span<const std::uint8_t> plaintext);
  // Opens one frame of the other side. Checked in order: FrameTooLarge, InvalidFrame,
  // DirectionMismatch, Replay (sequence not above the last accepted one), DecryptFailed.
  [[nodiscard]] std::expected<base::SecretBytes, RemoteError> decrypt_frame(
      std::span<const std::uint8_t> frame);

  RemoteRole own_role() const noexcept { return role_; }
  std::uint64_t next_send_sequence() const noexcept { return next_send_; }
  std::uint64_t last_accepted_sequence() const noexcept { return last_accepted_; }

 private:
  friend class RemoteEphemeralKeypair;
  RemoteSessionCipher(std::vector<std::uint8_t> binding, base::SecretBytes key_role0,
                      base::SecretBytes key_role1, RemoteRole own_role,
                      std::uint64_t next_send_sequence, std::uint64_t last_accepted_sequence);

  std::vector<std::uint8_t> binding_;
  std::array<base::SecretBytes, 2> keys_;  // indexed by role
  std::uint64_t next_send_;
  std::uint64_t last_accepted_;
  RemoteRole role_;
};

struct DerivedSession {
  RemoteSessionCipher cipher;
  std::string short_code;
};

// An ephemeral P-256 key pair for exactly one handshake; derivation consumes it.
class RemoteEphemeralKeypair {
 public:
  [[nodiscard]] static std::expected<RemoteEphemeralKeypair, RemoteError> generate();

  // The uncompressed public point (0x04, X, Y).
  const PublicKey& public_key() const noexcept { return public_key_; }

  // ECDH with the peer's point, then the key schedule. The private scalar is released on every
  // path. InvalidPublicKey (not 65 bytes starting with 0x04), KeyAgreement (e.g. not on the
  // curve), KeyDerivation.
  [[nodiscard]] std::expected<DerivedSession, RemoteError> derive_session(
      std::span<const std::uint8_t> peer_public_key, const RemotePsk& psk,
      std::vector<std::uint8_t> binding, RemoteRole own_role) &&;
  // The same with the peer's point as base64url text.
  [[nodiscard]] std::expected<DerivedSession, RemoteError> derive_session_b64(
      std::string_view peer_public_key, const RemotePsk& psk, std::vector<std::uint8_t> binding,
      RemoteRole own_role) &&;

  RemoteEphemeralKeypair(RemoteEphemeralKeypair&&) noexcept = default;
  RemoteEphemeralKeypair& operator=(RemoteEphemeralKeypair&&) noexcept = default;
  ~RemoteEphemeralKeypair() = default;

 private:
  struct KeyFree {
    void operator()(evp_pkey_st* key) const noexcept;
  };
  RemoteEphemeralKeypair() = default;
  std::unique_ptr<evp_pkey_st, KeyFree> key_;
  PublicKey public_key_{};
};

// The key schedule alone: HKDF-Extract(salt = psk, shared secret), then one expansion per label.
[[nodiscard]] std::expected<RemoteKeys, RemoteError> derive_remote_keys(
    std::span<const std::uint8_t> shared_secret, const RemotePsk& psk);

// The short code of 4 key-schedule bytes: their big-endian value modulo 1,000,000 as "NNN-NNN".
[[nodiscard]] std::string short_code_text(std::span<const std::uint8_t, 4> bytes);

// The frame's associated data: the 17 header bytes followed by the binding.
[[nodiscard]] std::vector<std::uint8_t> build_frame_aad(
    std::span<const std::uint8_t, kFrameHeaderLength> header,
    std::span<const std::uint8_t> binding);

// A new paired token: base64url of 32 random bytes (43 characters).
[[nodiscard]] std::expected<base::SecretString, RemoteError> generate_paired_token();

// The peer's point from base64url text; InvalidPublicKey unless it decodes strictly to 65 bytes
// starting with 0x04. Whether the point is on the curve is checked only by the derivation.
[[nodiscard]] std::expected<PublicKey, RemoteError> decode_p256_public_key(std::string_view text);

// The pre-shared key of a reconnect: the first 16 bytes of SHA-256 of
// "<reconnect label>:<token_sha256>:<session_id>:<nonce>". InvalidPsk unless token_sha256 is 64
// lower-case hexadecimal digits, session_id 1 to 128 and nonce 16 to 128 of A-Z a-z 0-9 _ -.
[[nodiscard]] std::expected<RemotePsk, RemoteError> derive_reconnect_psk(
    std::string_view token_sha256, std::string_view session_id, std::string_view nonce);

}  // namespace kesu::device_link::remote
