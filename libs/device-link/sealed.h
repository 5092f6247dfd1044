// Sealed files: small private records encrypted under a 32-byte master key, and the master keys
// themselves, one per purpose, kept as generic-password items in the keychain.
//
// The sealed envelope is "VAXOENC1", a fresh 12-byte nonce, then the AES-256-GCM ciphertext and
// its 16-byte tag (plaintext + 36 bytes). The associated data is the record kind's label from
// device-link/labels.h; it is authenticated but not stored. This module reads and writes no
// files: callers serialise, seal and store, then read, open and parse. Failures are reason codes.
//
//   namespace kc = sealed::macos_keychain;
//   auto envelope = kc::seal_with_keychain(store, kc::kConnectorSecretsKey.service,
//                                          kc::kConnectorSecretsKey.account, aad, plaintext);
//   auto plain = kc::unseal_with_keychain(store, kc::kConnectorSecretsKey.service,
//                                         kc::kConnectorSecretsKey.account, aad, envelope_bytes);
//
// A caller that holds a key itself (load_or_create_keychain_key, then seal_with_key) keeps it in
// the returned SecretBytes, which wipes itself when it goes out of scope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"
#include "platform/keychain.h"

namespace kesu::device_link::sealed {

inline constexpr std::string_view kMagic = "VAXOENC1";
inline constexpr std::size_t kKeyLength = 32;
inline constexpr std::size_t kNonceLength = 12;
inline constexpr std::size_t kTagLength = 16;
inline constexpr std::size_t kEnvelopeOverhead = 36;  // magic, nonce and tag

// Seals the plaintext under the 32-byte key. Codes: "entropy_unavailable", "seal_encrypt_failed"
// (an input beyond the cipher's limits, or a key that is not 32 bytes).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> seal_with_key(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> associated_data,
    std::span<const std::uint8_t> plaintext);

// Opens an envelope. Codes: "sealed_envelope_invalid" (shorter than 36 bytes or wrong magic,
// checked before any decryption), "sealed_decrypt_failed" (wrong key, wrong associated data,
// any altered byte). No partial plaintext is ever returned.
[[nodiscard]] std::expected<base::SecretBytes, std::string> unseal_with_key(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> associated_data,
    std::span<const std::uint8_t> envelope);

// Master keys in the keychain. The store is the caller's (the platform's keychain, or a stand-in).
namespace macos_keychain {

struct KeychainItem {
  std::string_view service;
  std::string_view account;
};

// The master keys of the system, one per purpose.
// Remote-control configuration and pair ticket.
inline constexpr KeychainItem kRemoteControlKey{"com.vaxo.ternova.candidate.remote-control",
                                                "srqgqa-ztyrezo-zudivd-hyz-t0"};
// Connector secrets of installed plugins.
inline constexpr KeychainItem kConnectorSecretsKey{"nhc.nekt.fxsjjmk.vuwknspov.pbhviqrpxl",
                                                   "kyszvzjii-gwucmg-nuw-i4"};
// Input drafts of the chat window.
inline constexpr KeychainItem kDraftsKey{"com.vaxo.ternova.candidate.drafts",
                                         "hjcxk-hxxbqd-llo-u6"};
// Enrollment record of the launcher.
inline constexpr KeychainItem kEnrollmentKey{"com.vaxo.ternova.candidate.enrollment",
                                             "enrollment-master-key-v1"};

// The stored 32-byte key, std::nullopt when no item exists, or a reason code:
// "keychain_read_failed:<status>", "keychain_empty_result", "keychain_key_length_invalid",
// "keychain_key_pointer_null", or the store's own code for a name it cannot use.
// Never creates an item.
[[nodiscard]] std::expected<std::optional<base::SecretBytes>, std::string> load_keychain_key(
    platform::keychain::Keychain& keychain, std::string_view service, std::string_view account);

// The stored key, or a new random key stored on first use. When another creator wins the race
// to add the item, its key is returned, so every party seals under the one stored key.
// Codes: those of load_keychain_key, "entropy_unavailable", "keychain_write_failed:<status>",
// "keychain_race_missing". An existing item, even a malformed one, is never overwritten.
[[nodiscard]] std::expected<base::SecretBytes, std::string> load_or_create_keychain_key(
    platform::keychain::Keychain& keychain, std::string_view service, std::string_view account);

// Seals under the stored key, creating it on first use: load_or_create_keychain_key, then
// seal_with_key. Its codes are theirs, unchanged; the key copy is wiped whatever the outcome.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> seal_with_keychain(
    platform::keychain::Keychain& keychain, std::string_view service, std::string_view account,
    std::span<const std::uint8_t> associated_data, std::span<const std::uint8_t> plaintext);

// Opens an envelope with the stored key without ever creating one ("keychain_key_missing").
[[nodiscard]] std::expected<base::SecretBytes, std::string> unseal_with_keychain(
    platform::keychain::Keychain& keychain, std::string_view service, std::string_view account,
    std::span<const std::uint8_t> associated_data, std::span<const std::uint8_t> envelope);

}  // namespace macos_keychain
}  // namespace kesu::device_link::sealed
