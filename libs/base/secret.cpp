#include "base/secret.h"

#include <openssl/crypto.h>

namespace kesu::base {

void secure_wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

bool constant_time_equal(std::span<const std::uint8_t> a,
                         std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

SecretBytes SecretBytes::from(std::span<const std::uint8_t> bytes) {
  SecretBytes s;
  s.bytes_.assign(bytes.begin(), bytes.end());
  return s;
}

SecretBytes SecretBytes::from(std::string_view bytes) {
  return from(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

void SecretBytes::clear() noexcept {
  // Releasing the block makes the allocator wipe all of its capacity, slack included.
  decltype(bytes_)().swap(bytes_);
}

SecretString SecretString::from(std::string_view text) {
  SecretString s;
  s.bytes_ = SecretBytes::from(text);
  return s;
}

}  // namespace kesu::base
