#include "device-link/remote/remote.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <limits>

#include "base/base64.h"
#include "base/hex.h"
#include "device-link/aes_gcm.h"
#include "device-link/labels.h"

namespace kesu::device_link::remote {
namespace {

using Kind = RemoteError::Kind;

constexpr std::size_t kSecretKeyLength = aes_gcm::kKeyLength;
constexpr std::size_t kShortCodeBytes = 4;

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const noexcept { EVP_KDF_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

void put_u64(std::uint8_t* out, std::uint64_t v) noexcept {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

std::uint64_t get_u64(const std::uint8_t* in) noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

bool is_point_form(std::span<const std::uint8_t> point) noexcept {
  return point.size() == kPublicKeyLength && point[0] == 0x04;
}

// One HKDF step with SHA-256 (extract-only or expand-only), through OpenSSL's KDF.
bool hkdf(int mode, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt_or_info,
          std::span<std::uint8_t> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return false;
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
  EVP_KDF_free(kdf);
  if (!ctx) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  params[0] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[1] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[2] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                const_cast<std::uint8_t*>(key.data()), key.size());
  params[3] = OSSL_PARAM_construct_octet_string(
      mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY ? OSSL_KDF_PARAM_SALT : OSSL_KDF_PARAM_INFO,
      const_cast<std::uint8_t*>(salt_or_info.data()), salt_or_info.size());
  params[4] = OSSL_PARAM_construct_end();
  return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

bool is_id_char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

// ---- RemoteError ----

std::string_view display_text(RemoteError::Kind kind) noexcept {
  switch (kind) {
    case Kind::EntropyUnavailable:
      return "system entropy unavailable";
    case Kind::InvalidPublicKey:
      return "invalid P-256 public key encoding or format";
    case Kind::InvalidPsk:
      return "invalid pre-shared key encoding or length";
    case Kind::KeyAgreement:
      return "ECDH key agreement failed";
    case Kind::KeyDerivation:
      return "HKDF key derivation failed";
    case Kind::SequenceExhausted:
      return "frame sequence number exhausted";
    case Kind::InvalidFrame:
      return "remote frame magic or length invalid";
    case Kind::FrameTooLarge:
      return "remote frame exceeds maximum allowed size";
    case Kind::DirectionMismatch:
      return "remote frame direction byte mismatch";
    case Kind::Replay:
      return "remote frame sequence replay or non-monotonic";
    case Kind::EncryptFailed:
      return "AEAD encryption failed";
    case Kind::DecryptFailed:
      return "AEAD authentication or decryption failed";
    case Kind::InvalidPayload:
      return "invalid remote wire message payload";
    case Kind::InvalidDeviceSlug:
      return "invalid device slug";
    case Kind::InvalidPairingUrl:
      return "invalid pairing URL or fragment";
    case Kind::SealedState:
      return "sealed remote state operation failed";
  }
  return "unknown remote error";
}

std::string RemoteError::display() const {
  std::string text(display_text(kind_));
  if (kind_ == Kind::SealedState) {
    text += ": ";
    text += reason_code_;
  }
  return text;
}

// ---- Random secrets ----

std::expected<RemotePsk, RemoteError> RemotePsk::generate() {
  base::SecretBytes bytes(kLength);
  if (RAND_priv_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    return std::unexpected(Kind::EntropyUnavailable);
  return RemotePsk(std::move(bytes));
}

std::expected<RemotePsk, RemoteError> RemotePsk::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kLength) return std::unexpected(Kind::InvalidPsk);
  return RemotePsk(base::SecretBytes::from(bytes));
}

std::expected<base::SecretString, RemoteError> generate_paired_token() {
  base::SecretBytes raw(32);
  if (RAND_priv_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
    return std::unexpected(Kind::EntropyUnavailable);
  return base::base64::encode_url_secret(raw.span());
}

// ---- Public keys and key agreement ----

void RemoteEphemeralKeypair::KeyFree::operator()(evp_pkey_st* key) const noexcept {
  EVP_PKEY_free(key);
}

std::expected<RemoteEphemeralKeypair, RemoteError> RemoteEphemeralKeypair::generate() {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_group_name(ctx.get(), "P-256") != 1 ||
      EVP_PKEY_generate(ctx.get(), &raw) != 1) {
    return std::unexpected(Kind::EntropyUnavailable);
  }
  RemoteEphemeralKeypair pair;
  pair.key_.reset(raw);
  std::uint8_t encoded[2 * kPublicKeyLength];
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(raw, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, encoded,
                                      sizeof encoded, &length) != 1) {
    return std::unexpected(Kind::KeyAgreement);
  }
  if (!is_point_form({encoded, length})) return std::unexpected(Kind::InvalidPublicKey);
  std::copy_n(encoded, kPublicKeyLength, pair.public_key_.begin());
  return pair;
}

std::expected<DerivedSession, RemoteError> RemoteEphemeralKeypair::derive_session(
    std::span<const std::uint8_t> peer_public_key, const RemotePsk& psk,
    std::vector<std::uint8_t> binding, RemoteRole own_role) && {
  // The private scalar goes with this local on every path; OpenSSL clears it when freeing.
  auto own = std::move(key_);
  if (!is_point_form(peer_public_key)) return std::unexpected(Kind::InvalidPublicKey);
  if (!own) return std::unexpected(Kind::KeyAgreement);

  // Importing the point checks that it lies on the curve; the derivation checks it again.
  Pkey peer;
  {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    char group[] = "P-256";
    OSSL_PARAM params[3];
    params[0] = OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    params[1] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                                  const_cast<std::uint8_t*>(peer_public_key.data()),
                                                  peer_public_key.size());
    params[2] = OSSL_PARAM_construct_end();
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
      return std::unexpected(Kind::KeyAgreement);
    }
    peer.reset(raw);
  }
  base::SecretBytes shared(kSecretKeyLength);
  {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    std::size_t length = shared.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 1) != 1 ||
        EVP_PKEY_derive(ctx.get(), shared.data(), &length) != 1 || length != kSecretKeyLength) {
      return std::unexpected(Kind::KeyAgreement);
    }
  }
  own.reset();
  auto keys = derive_remote_keys(shared.span(), psk);
  if (!keys) return std::unexpected(std::move(keys.error()));
  return DerivedSession{RemoteSessionCipher(std::move(binding), std::move(keys->key_role0),
                                            std::move(keys->key_role1), own_role, 1, 0),
                        std::move(keys->short_code)};
}

std::expected<DerivedSession, RemoteError> RemoteEphemeralKeypair::derive_session_b64(
    std::string_view peer_public_key, const RemotePsk& psk, std::vector<std::uint8_t> binding,
    RemoteRole own_role) && {
  auto point = decode_p256_public_key(peer_public_key);
  if (!point) {
    key_.reset();
    return std::unexpected(std::move(point.error()));
  }
  return std::move(*this).derive_session(*point, psk, std::move(binding), own_role);
}

std::expected<PublicKey, RemoteError> decode_p256_public_key(std::string_view text) {
  auto bytes = base::base64::decode_url(text);
  if (!bytes || !is_point_form(*bytes)) return std::unexpected(Kind::InvalidPublicKey);
  PublicKey point;
  std::copy(bytes->begin(), bytes->end(), point.begin());
  return point;
}

// ---- Key schedule ----

std::expected<RemoteKeys, RemoteError> derive_remote_keys(
    std::span<const std::uint8_t> shared_secret, const RemotePsk& psk) {
  if (shared_secret.empty()) return std::unexpected(Kind::KeyDerivation);
  base::SecretBytes prk(32);
  RemoteKeys keys{{}, base::SecretBytes(kSecretKeyLength), base::SecretBytes(kSecretKeyLength)};
  base::SecretBytes code(kShortCodeBytes);
  // Buffers already filled are wiped by their owners when this returns an error.
  if (!hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, shared_secret, psk.bytes(), prk.span()) ||
      !hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk.span(),
            labels::bytes(labels::kRemoteKeyDesktopToRemote), keys.key_role0.span()) ||
      !hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk.span(),
            labels::bytes(labels::kRemoteKeyRemoteToDesktop), keys.key_role1.span()) ||
      !hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk.span(), labels::bytes(labels::kRemoteShortCode),
            code.span())) {
    return std::unexpected(Kind::KeyDerivation);
  }
  keys.short_code = short_code_text(code.span().first<kShortCodeBytes>());
  return keys;
}

std::string short_code_text(std::span<const std::uint8_t, 4> bytes) {
  std::uint32_t v = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                    (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
  v %= 1'000'000;
  return fmt::format("{:03}-{:03}", v / 1000, v % 1000);
}

// ---- Reconnect pre-shared key ----

std::expected<RemotePsk, RemoteError> derive_reconnect_psk(std::string_view token_sha256,
                                                           std::string_view session_id,
                                                           std::string_view nonce) {
  if (!base::hex::is_sha256_digest(token_sha256)) return std::unexpected(Kind::InvalidPsk);
  if (session_id.empty() || session_id.size() > 128) return std::unexpected(Kind::InvalidPsk);
  if (!std::ranges::all_of(session_id, is_id_char)) return std::unexpected(Kind::InvalidPsk);
  if (nonce.size() < 16 || nonce.size() > 128) return std::unexpected(Kind::InvalidPsk);
  if (!std::ranges::all_of(nonce, is_id_char)) return std::unexpected(Kind::InvalidPsk);

  // The assembled text derives from the token's digest: it lives in a wiping buffer.
  base::SecretString text;
  for (std::string_view part : {labels::kRemoteReconnectPsk, std::string_view(":"), token_sha256,
                                std::string_view(":"), session_id, std::string_view(":"), nonce}) {
    text.append(part);
  }
  base::SecretBytes digest(32);
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != 32) {
    return std::unexpected(Kind::InvalidPsk);
  }
  return RemotePsk::from_bytes(digest.span().first(RemotePsk::kLength));
}

// ---- Frames ----

std::vector<std::uint8_t> build_frame_aad(std::span<const std::uint8_t, kFrameHeaderLength> header,
                                          std::span<const std::uint8_t> binding) {
  std::vector<std::uint8_t> aad(header.size() + binding.size());
  std::copy(header.begin(), header.end(), aad.begin());
  std::copy(binding.begin(), binding.end(),
            aad.begin() + static_cast<std::ptrdiff_t>(header.size()));
  return aad;
}

RemoteSessionCipher::RemoteSessionCipher(std::vector<std::uint8_t> binding,
                                         base::SecretBytes key_role0, base::SecretBytes key_role1,
                                         RemoteRole own_role, std::uint64_t next_send_sequence,
                                         std::uint64_t last_accepted_sequence)
    : binding_(std::move(binding)),
      keys_{std::move(key_role0), std::move(key_role1)},
      next_send_(next_send_sequence),
      last_accepted_(last_accepted_sequence),
      role_(own_role) {}

RemoteSessionCipher RemoteSessionCipher::for_testing_from_keys(
    std::vector<std::uint8_t> binding, base::SecretBytes key_role0, base::SecretBytes key_role1,
    RemoteRole own_role, std::uint64_t next_send_sequence, std::uint64_t last_accepted_sequence) {
  return RemoteSessionCipher(std::move(binding), std::move(key_role0), std::move(key_role1),
                             own_role, next_send_sequence, last_accepted_sequence);
}

namespace {
// The nonce: direction, three zero bytes, the eight sequence bytes of the header.
std::array<std::uint8_t, aes_gcm::kNonceLength> frame_nonce(std::span<const std::uint8_t> header) {
  std::array<std::uint8_t, aes_gcm::kNonceLength> nonce{};
  nonce[0] = header[8];
  std::copy_n(header.begin() + 9, 8, nonce.begin() + 4);
  return nonce;
}
}  // namespace

std::expected<std::vector<std::uint8_t>, RemoteError> RemoteSessionCipher::encrypt_frame(
    std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() > kMaxFramePlaintext) return std::unexpected(Kind::FrameTooLarge);
  std::uint64_t sequence = next_send_;
  if (sequence == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(Kind::SequenceExhausted);

  auto own = static_cast<std::uint8_t>(role_);
  std::vector<std::uint8_t> frame(kFrameOverhead + plaintext.size());
  std::copy(kFrameMagic.begin(), kFrameMagic.end(), frame.begin());
  frame[8] = static_cast<std::uint8_t>(own + 1);
  put_u64(frame.data() + 9, sequence);
  auto header = std::span(frame).first<kFrameHeaderLength>();
  auto aad = build_frame_aad(header, binding_);
  if (!aes_gcm::seal(keys_[own & 1].span(), frame_nonce(header), aad, plaintext,
                     std::span(frame).subspan(kFrameHeaderLength))) {
    return std::unexpected(Kind::EncryptFailed);
  }
  next_send_ = sequence + 1;
  return frame;
}

std::expected<base::SecretBytes, RemoteError> RemoteSessionCipher::decrypt_frame(
    std::span<const std::uint8_t> frame) {
  if (frame.size() > kMaxFrameLength) return std::unexpected(Kind::FrameTooLarge);
  if (frame.size() < kFrameOverhead ||
      !std::equal(kFrameMagic.begin(), kFrameMagic.end(), frame.begin())) {
    return std::unexpected(Kind::InvalidFrame);
  }
  auto own = static_cast<std::uint8_t>(role_);
  if (frame[8] != static_cast<std::uint8_t>(2 - own))
    return std::unexpected(Kind::DirectionMismatch);
  std::uint64_t sequence = get_u64(frame.data() + 9);
  if (sequence <= last_accepted_) return std::unexpected(Kind::Replay);

  auto header = frame.first<kFrameHeaderLength>();
  auto aad = build_frame_aad(header, binding_);
  base::SecretBytes plaintext(frame.size() - kFrameOverhead);
  if (!aes_gcm::open(keys_[(own ^ 1) & 1].span(), frame_nonce(header), aad,
                     frame.subspan(kFrameHeaderLength), plaintext.span())) {
    return std::unexpected(Kind::DecryptFailed);
  }
  last_accepted_ = sequence;
  return plaintext;
}

}  // namespace kesu::device_link::remote
