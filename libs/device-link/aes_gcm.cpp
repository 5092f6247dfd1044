#include "device-link/aes_gcm.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "base/secret.h"

namespace kesu::device_link::aes_gcm {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// OpenSSL takes int lengths: feed large inputs in pieces.
constexpr std::size_t kPiece = std::size_t{1} << 30;

bool feed_aad(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> aad, bool encrypt) {
  while (!aad.empty()) {
    std::size_t n = std::min(aad.size(), kPiece);
    int outl = 0;
    int ok = encrypt ? EVP_EncryptUpdate(ctx, nullptr, &outl, aad.data(), static_cast<int>(n))
                     : EVP_DecryptUpdate(ctx, nullptr, &outl, aad.data(), static_cast<int>(n));
    if (ok != 1) return false;
    aad = aad.subspan(n);
  }
  return true;
}

bool feed_data(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> in, std::uint8_t* out,
               bool encrypt) {
  // GCM is a stream mode: every update writes exactly as many bytes as it reads.
  while (!in.empty()) {
    std::size_t n = std::min(in.size(), kPiece);
    int outl = 0;
    int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &outl, in.data(), static_cast<int>(n))
                     : EVP_DecryptUpdate(ctx, out, &outl, in.data(), static_cast<int>(n));
    if (ok != 1 || static_cast<std::size_t>(outl) != n) return false;
    in = in.subspan(n);
    out += n;
  }
  return true;
}

Ctx begin(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce, bool encrypt) {
  if (key.size() != kKeyLength || nonce.size() != kNonceLength) return nullptr;
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
                   : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  if (ok != 1 || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN,
                                     static_cast<int>(kNonceLength), nullptr) != 1) {
    return nullptr;
  }
  ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data())
               : EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data());
  if (ok != 1) return nullptr;
  return ctx;
}

}  // namespace

bool seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
          std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
          std::span<std::uint8_t> out) noexcept {
  if (plaintext.size() > kMaxPlaintext || aad.size() > kMaxAad ||
      out.size() != plaintext.size() + kTagLength) {
    return false;
  }
  Ctx ctx = begin(key, nonce, true);
  std::uint8_t final_block[kTagLength];  // GCM's final step writes nothing; OpenSSL wants a buffer
  int outl = 0;
  bool ok = ctx && feed_aad(ctx.get(), aad, true) &&
            feed_data(ctx.get(), plaintext, out.data(), true) &&
            EVP_EncryptFinal_ex(ctx.get(), final_block, &outl) == 1 && outl == 0 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLength),
                                out.data() + plaintext.size()) == 1;
  if (!ok) base::secure_wipe(out.data(), out.size());
  return ok;
}

bool open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
          std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed,
          std::span<std::uint8_t> out) noexcept {
  if (sealed.size() < kTagLength || out.size() != sealed.size() - kTagLength ||
      aad.size() > kMaxAad || out.size() > kMaxPlaintext) {
    return false;
  }
  auto ciphertext = sealed.first(out.size());
  auto tag = sealed.last(kTagLength);
  Ctx ctx = begin(key, nonce, false);
  std::uint8_t final_block[kTagLength];
  int outl = 0;
  // OpenSSL compares the tag in constant time inside EVP_DecryptFinal_ex.
  bool ok = ctx && feed_aad(ctx.get(), aad, false) &&
            feed_data(ctx.get(), ciphertext, out.data(), false) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLength),
                                const_cast<std::uint8_t*>(tag.data())) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), final_block, &outl) == 1 && outl == 0;
  if (!ok) base::secure_wipe(out.data(), out.size());
  return ok;
}

}  // namespace kesu::device_link::aes_gcm
