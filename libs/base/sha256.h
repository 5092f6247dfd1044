// SHA-256 with its failure checked. OpenSSL can be configured so that no provider offers
// SHA-256 (an OPENSSL_CONF that activates no default provider); hashing then fails, and a digest
// that was never computed must not pass for one. Every caller maps the error to its own refusal.
//
//   auto digest = kesu::base::sha256::digest(text);          // 32 bytes, or "sha256_unavailable"
//   if (!digest) return refuse();
//   auto hex = kesu::base::sha256::hex(bytes);               // 64 lower-case hexadecimal digits
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kesu::base::sha256 {

using Digest = std::array<std::uint8_t, 32>;

// The reason code of a digest that could not be computed.
inline constexpr std::string_view kUnavailable = "sha256_unavailable";

[[nodiscard]] std::expected<Digest, std::string> digest(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<Digest, std::string> digest(std::string_view bytes);
// The digest as 64 lower-case hexadecimal digits, two per byte, most significant digit first.
[[nodiscard]] std::expected<std::string, std::string> hex(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<std::string, std::string> hex(std::string_view bytes);

}  // namespace kesu::base::sha256
