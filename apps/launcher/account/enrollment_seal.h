// The sealing of the enrollment record: "enrollment.enc" is never plain JSON on disk but the
// sealed envelope of the serialised record ("VAXOENC1", nonce, AES-256-GCM ciphertext and tag),
// under a 32-byte master key kept in the key store (item kEnrollmentKey, created on first seal)
// with the enrollment label as associated data. The private-file layer runs the codec as its
// encode and decode steps, so every write and read of the record goes through it.
//
//   EnrollmentCodec codec(std::make_shared<platform::keychain::FileKeychain>(*key_store));
//   auto ok = write_private_json_object(data_dir / "enrollment.enc", record, codec.encode_step());
//   auto state = read_private_file(data_dir / "enrollment.enc", codec.decode_step());
//
// The process keeps the key last loaded or created in one cache slot, so that a seal after the
// first needs no key-store call. Its mutex is held only to copy the key in or out, never across
// a key-store call or the cipher; a replaced key is wiped. An opening tries the cached key first
// and then the key store's, so a key replaced in the store (another launcher, a reinstall) is
// picked up by the next opening and the cache follows it.
//
// Codes: "keychain_key_missing" (opening while the store has no key), "sealed_decrypt_failed",
// and those of the key-store loaders and of sealed::seal_with_key / unseal_with_key unchanged
// ("sealed_envelope_invalid", "keychain_read_failed:<status>", "entropy_unavailable", ...).
// No error text carries plaintext; every key copy and plaintext buffer is wiped.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/secret.h"
#include "launcher/files/private_files.h"
#include "platform/keychain.h"

namespace kesu::launcher {

// One slot holding the enrollment key last loaded or created, or nothing.
class EnrollmentKeyCache {
 public:
  EnrollmentKeyCache() = default;
  EnrollmentKeyCache(const EnrollmentKeyCache&) = delete;
  EnrollmentKeyCache& operator=(const EnrollmentKeyCache&) = delete;

  // A copy of the cached key, which the caller's buffer wipes.
  [[nodiscard]] std::optional<base::SecretBytes> copy() const;
  // Stores the key; the key it replaces is wiped.
  void store(base::SecretBytes key);

  // The process's slot.
  [[nodiscard]] static EnrollmentKeyCache& process();

 private:
  mutable std::mutex mutex_;
  std::optional<base::SecretBytes> key_;
};

// The envelope of the serialised record. Loads or creates the key unless the cache holds one.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> seal_enrollment(
    platform::keychain::Keychain& keychain, EnrollmentKeyCache& cache,
    std::span<const std::uint8_t> plaintext);

// The serialised record inside the envelope. Never creates a key.
[[nodiscard]] std::expected<base::SecretBytes, std::string> unseal_enrollment(
    platform::keychain::Keychain& keychain, EnrollmentKeyCache& cache,
    std::span<const std::uint8_t> envelope);

// The codec handed to the private-file layer: the key store and a cache slot (the process's
// unless a test gives its own). Copies share both.
class EnrollmentCodec {
 public:
  explicit EnrollmentCodec(std::shared_ptr<platform::keychain::Keychain> keychain,
                           EnrollmentKeyCache& cache = EnrollmentKeyCache::process())
      : keychain_(std::move(keychain)), cache_(&cache) {}

  [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> seal(
      std::span<const std::uint8_t> plaintext) const {
    return seal_enrollment(*keychain_, *cache_, plaintext);
  }
  [[nodiscard]] std::expected<base::SecretBytes, std::string> unseal(
      std::span<const std::uint8_t> envelope) const {
    return unseal_enrollment(*keychain_, *cache_, envelope);
  }

  [[nodiscard]] EncodeStep encode_step() const;
  [[nodiscard]] DecodeStep decode_step() const;

 private:
  std::shared_ptr<platform::keychain::Keychain> keychain_;
  EnrollmentKeyCache* cache_;
};

}  // namespace kesu::launcher
