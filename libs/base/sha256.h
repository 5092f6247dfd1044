// SHA-256 with its failure checked. OpenSSL can be configured so that no provider offers
// SHA-256 (an OPENSSL_CONF that activates no default provider); hashing then fails, and a digest
// that was never computed must not pass for one. Every caller maps the error to its own refusal.
//
//   auto digest = kesu::base::sha256::digest(text);          // 32 bytes, or "sha256_unavailable"
//   if (!digest) return refuse();
//   auto hex = kesu::base::sha256::hex(bytes);               // 64 lower-case hexadecimal digits
//
// Data that arrives in pieces (a file, a download) goes through a Hasher:
//   kesu::base::sha256::Hasher hasher;
//   while (...) hasher.update(piece);
//   auto digest = hasher.finish();                             // or "sha256_unavailable"
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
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

// A digest computed piece by piece. Any failure inside OpenSSL (at construction or on a piece)
// is remembered and reported by finish, which ends the computation.
class Hasher {
 public:
  Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  ~Hasher();

  void update(std::span<const std::uint8_t> bytes);
  [[nodiscard]] std::expected<Digest, std::string> finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  bool failed_ = false;
};

}  // namespace kesu::base::sha256
