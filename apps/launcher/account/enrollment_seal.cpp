#include "launcher/account/enrollment_seal.h"

#include "device-link/labels.h"
#include "device-link/sealed.h"

namespace kesu::launcher {
namespace {

namespace sealed = device_link::sealed;
namespace kc = device_link::sealed::macos_keychain;

std::span<const std::uint8_t> label() {
  return device_link::labels::bytes(device_link::labels::kEnrollmentRecord);
}

}  // namespace

std::optional<base::SecretBytes> EnrollmentKeyCache::copy() const {
  std::lock_guard lock(mutex_);
  if (!key_) return std::nullopt;
  return key_->clone();
}

void EnrollmentKeyCache::store(base::SecretBytes key) {
  std::optional<base::SecretBytes> replaced;
  {
    std::lock_guard lock(mutex_);
    replaced = std::exchange(key_, std::move(key));
  }
  // `replaced` wipes the old key as it goes out of scope, outside the lock.
}

EnrollmentKeyCache& EnrollmentKeyCache::process() {
  // Never destroyed: a thread may still seal while the process exits.
  static auto* cache = new EnrollmentKeyCache;
  return *cache;
}

std::expected<std::vector<std::uint8_t>, std::string> seal_enrollment(
    platform::keychain::Keychain& keychain, EnrollmentKeyCache& cache,
    std::span<const std::uint8_t> plaintext) {
  std::optional<base::SecretBytes> key = cache.copy();
  if (!key) {
    auto loaded = kc::load_or_create_keychain_key(keychain, kc::kEnrollmentKey.service,
                                                  kc::kEnrollmentKey.account);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    key = loaded->clone();
    cache.store(std::move(*loaded));
  }
  return sealed::seal_with_key(key->span(), label(), plaintext);
}

std::expected<base::SecretBytes, std::string> unseal_enrollment(
    platform::keychain::Keychain& keychain, EnrollmentKeyCache& cache,
    std::span<const std::uint8_t> envelope) {
  const std::optional<base::SecretBytes> cached = cache.copy();
  if (cached) {
    // A failure here only means that the key may have changed: the store decides.
    if (auto plain = sealed::unseal_with_key(cached->span(), label(), envelope)) return plain;
  }
  auto stored =
      kc::load_keychain_key(keychain, kc::kEnrollmentKey.service, kc::kEnrollmentKey.account);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::unexpected(std::string("keychain_key_missing"));
  base::SecretBytes& key = **stored;
  // The key that has already failed is not tried twice.
  if (cached && *cached == key) return std::unexpected(std::string("sealed_decrypt_failed"));
  auto plain = sealed::unseal_with_key(key.span(), label(), envelope);
  if (!plain) return std::unexpected(std::move(plain.error()));
  cache.store(std::move(key));
  return plain;
}

EncodeStep EnrollmentCodec::encode_step() const {
  return [codec = *this](std::span<const std::uint8_t> plaintext) { return codec.seal(plaintext); };
}

DecodeStep EnrollmentCodec::decode_step() const {
  return [codec = *this](std::span<const std::uint8_t> envelope) { return codec.unseal(envelope); };
}

}  // namespace kesu::launcher
