#include "device-link/sealed.h"

#include <openssl/rand.h>

#include <algorithm>

#include "device-link/aes_gcm.h"

namespace kesu::device_link::sealed {

static_assert(aes_gcm::kKeyLength == kKeyLength && aes_gcm::kNonceLength == kNonceLength &&
              aes_gcm::kTagLength == kTagLength);
static_assert(kMagic.size() + kNonceLength + kTagLength == kEnvelopeOverhead);

std::expected<std::vector<std::uint8_t>, std::string> seal_with_key(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> associated_data,
    std::span<const std::uint8_t> plaintext) {
  std::uint8_t nonce[kNonceLength];
  if (RAND_bytes(nonce, static_cast<int>(kNonceLength)) != 1) {
    return std::unexpected(std::string("entropy_unavailable"));
  }
  if (key.size() != kKeyLength || plaintext.size() > aes_gcm::kMaxPlaintext) {
    return std::unexpected(std::string("seal_encrypt_failed"));
  }
  std::vector<std::uint8_t> envelope(kEnvelopeOverhead + plaintext.size());
  std::copy(kMagic.begin(), kMagic.end(), envelope.begin());
  std::copy(std::begin(nonce), std::end(nonce), envelope.begin() + kMagic.size());
  auto sealed = std::span(envelope).subspan(kMagic.size() + kNonceLength);
  if (!aes_gcm::seal(key, nonce, associated_data, plaintext, sealed)) {
    return std::unexpected(std::string("seal_encrypt_failed"));
  }
  return envelope;
}

std::expected<base::SecretBytes, std::string> unseal_with_key(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> associated_data,
    std::span<const std::uint8_t> envelope) {
  if (envelope.size() < kEnvelopeOverhead ||
      !std::equal(kMagic.begin(), kMagic.end(), envelope.begin())) {
    return std::unexpected(std::string("sealed_envelope_invalid"));
  }
  auto nonce = envelope.subspan(kMagic.size(), kNonceLength);
  auto sealed = envelope.subspan(kMagic.size() + kNonceLength);
  base::SecretBytes plaintext(envelope.size() - kEnvelopeOverhead);
  if (!aes_gcm::open(key, nonce, associated_data, sealed, plaintext.span())) {
    return std::unexpected(std::string("sealed_decrypt_failed"));
  }
  return plaintext;
}

namespace macos_keychain {

namespace kc = platform::keychain;

std::expected<std::optional<base::SecretBytes>, std::string> load_keychain_key(
    kc::Keychain& keychain, std::string_view service, std::string_view account) {
  auto found = keychain.copy_generic_password(service, account);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->status == kc::kItemNotFound) return std::optional<base::SecretBytes>();
  if (found->status != kc::kSuccess) {
    return std::unexpected("keychain_read_failed:" + std::to_string(found->status));
  }
  switch (found->returned) {
    case kc::Returned::NoObject:
      return std::unexpected(std::string("keychain_empty_result"));
    case kc::Returned::NoBytes:
      return std::unexpected(std::string("keychain_key_pointer_null"));
    case kc::Returned::Data:
      break;
  }
  if (found->data.size() != kKeyLength)
    return std::unexpected(std::string("keychain_key_length_invalid"));
  return std::optional<base::SecretBytes>(std::move(found->data));
}

std::expected<base::SecretBytes, std::string> load_or_create_keychain_key(
    kc::Keychain& keychain, std::string_view service, std::string_view account) {
  auto existing = load_keychain_key(keychain, service, account);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) return std::move(**existing);

  // The new key is wiped by its buffer on every path that does not return it.
  base::SecretBytes key(kKeyLength);
  if (RAND_priv_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return std::unexpected(std::string("entropy_unavailable"));
  }
  auto added = keychain.add_generic_password(service, account, key.span());
  if (!added) return std::unexpected(std::move(added.error()));
  if (*added == kc::kSuccess) return key;
  if (*added != kc::kDuplicateItem)
    return std::unexpected("keychain_write_failed:" + std::to_string(*added));

  // Another creator won the add: use its key, never ours.
  key.clear();
  auto winner = load_keychain_key(keychain, service, account);
  if (!winner) return std::unexpected(std::move(winner.error()));
  if (!*winner) return std::unexpected(std::string("keychain_race_missing"));
  return std::move(**winner);
}

std::expected<std::vector<std::uint8_t>, std::string> seal_with_keychain(
    kc::Keychain& keychain, std::string_view service, std::string_view account,
    std::span<const std::uint8_t> associated_data, std::span<const std::uint8_t> plaintext) {
  auto key = load_or_create_keychain_key(keychain, service, account);
  if (!key) return std::unexpected(std::move(key.error()));
  // The key copy is wiped when it goes out of scope, whatever the result.
  return seal_with_key(key->span(), associated_data, plaintext);
}

std::expected<base::SecretBytes, std::string> unseal_with_keychain(
    kc::Keychain& keychain, std::string_view service, std::string_view account,
    std::span<const std::uint8_t> associated_data, std::span<const std::uint8_t> envelope) {
  auto key = load_keychain_key(keychain, service, account);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::unexpected(std::string("keychain_key_missing"));
  // The key copy is wiped when it goes out of scope, whatever the result.
  return unseal_with_key((*key)->span(), associated_data, envelope);
}

}  // namespace macos_keychain
}  // namespace kesu::device_link::sealed
