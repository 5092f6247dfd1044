// AES-256-GCM with a 12-byte nonce and a 16-byte tag, over OpenSSL, for the sealed envelope and
// the remote frame cipher. Each call sets up the key schedule afresh; nothing is cached.
//
//   std::vector<std::uint8_t> out(plaintext.size() + aes_gcm::kTagLength);
//   if (!aes_gcm::seal(key, nonce, aad, plaintext, out)) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kesu::device_link::aes_gcm {

inline constexpr std::size_t kKeyLength = 32;
inline constexpr std::size_t kNonceLength = 12;
inline constexpr std::size_t kTagLength = 16;
// NIST SP 800-38D: at most 2^39 - 256 bits of plaintext under one nonce.
inline constexpr std::uint64_t kMaxPlaintext = (std::uint64_t{1} << 36) - 32;
inline constexpr std::uint64_t kMaxAad = std::uint64_t{1} << 36;

// Writes the ciphertext followed by the tag into out, which must be plaintext.size() + 16 bytes.
// False when the key or nonce has the wrong length, an input is beyond the limits, or OpenSSL
// fails.
[[nodiscard]] bool seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                        std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                        std::span<std::uint8_t> out) noexcept;

// Opens ciphertext-and-tag into out (sealed.size() - 16 bytes). False on any failure, the tag
// check included; out is then wiped, so no unauthenticated byte is left behind.
[[nodiscard]] bool open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                        std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed,
                        std::span<std::uint8_t> out) noexcept;

}  // namespace kesu::device_link::aes_gcm
