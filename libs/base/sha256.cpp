#include "base/sha256.h"

#include <openssl/evp.h>

#include "base/hex.h"
#include "base/secret.h"

namespace kesu::base::sha256 {

std::expected<Digest, std::string> digest(std::span<const std::uint8_t> bytes) {
  Digest out{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != out.size()) {
    secure_wipe(out.data(), out.size());
    return std::unexpected(std::string(kUnavailable));
  }
  return out;
}

std::expected<Digest, std::string> digest(std::string_view bytes) {
  return digest(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::string, std::string> hex(std::span<const std::uint8_t> bytes) {
  auto d = digest(bytes);
  if (!d) return std::unexpected(std::move(d.error()));
  return base::hex::encode(*d);
}

std::expected<std::string, std::string> hex(std::string_view bytes) {
  return hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace kesu::base::sha256
