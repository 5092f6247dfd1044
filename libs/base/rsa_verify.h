// RSA signature checks with OpenSSL: RSASSA-PKCS1-v1_5 with SHA-256 under a public key given as
// its big-endian modulus and exponent (the form key sets and release keys carry).
//
//   if (!kesu::base::rsa::verify_pkcs1_sha256(modulus, exponent, message, signature)) refuse();
#pragma once

#include <cstdint>
#include <span>

namespace kesu::base::rsa {

// True when the signature verifies. The modulus must have 2048 to 8192 bits and the exponent
// must be odd and above 1; any other key, and any failure inside OpenSSL, gives false.
[[nodiscard]] bool verify_pkcs1_sha256(std::span<const std::uint8_t> modulus,
                                       std::span<const std::uint8_t> exponent,
                                       std::span<const std::uint8_t> message,
                                       std::span<const std::uint8_t> signature);

}  // namespace kesu::base::rsa
