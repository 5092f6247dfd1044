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

struct Hasher::Context {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(md); }
};

Hasher::Hasher() : context_(std::make_unique<Context>()) {
  failed_ = !context_->md || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1;
}
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

void Hasher::update(std::span<const std::uint8_t> bytes) {
  if (failed_ || !context_) {
    failed_ = true;
    return;
  }
  if (EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()) != 1) failed_ = true;
}

std::expected<Digest, std::string> Hasher::finish() {
  Digest out{};
  unsigned int length = 0;
  const bool ok = !failed_ && context_ &&
                  EVP_DigestFinal_ex(context_->md, out.data(), &length) == 1 &&
                  length == out.size();
  failed_ = true;  // finished: further pieces are refused
  if (!ok) {
    secure_wipe(out.data(), out.size());
    return std::unexpected(std::string(kUnavailable));
  }
  return out;
}

}  // namespace kesu::base::sha256
