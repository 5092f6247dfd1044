#include "base/rsa_verify.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>

namespace kesu::base::rsa {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BigNum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

bool verify(std::span<const std::uint8_t> n, std::span<const std::uint8_t> e,
            std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) {
  BigNum modulus(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
  BigNum exponent(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
  if (!modulus || !exponent || !BN_is_odd(exponent.get()) || BN_is_one(exponent.get())) {
    return false;
  }
  ParamBuilder builder(OSSL_PARAM_BLD_new());
  if (!builder || !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) ||
      !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get())) {
    return false;
  }
  Params params(OSSL_PARAM_BLD_to_param(builder.get()));
  PkeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return false;
  }
  Pkey key(raw);
  const int bits = EVP_PKEY_get_bits(key.get());
  if (bits < 2048 || bits > 8192) return false;
  DigestContext digest(EVP_MD_CTX_new());
  EVP_PKEY_CTX* verify_context = nullptr;
  if (!digest ||
      EVP_DigestVerifyInit(digest.get(), &verify_context, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(verify_context, RSA_PKCS1_PADDING) != 1) {
    return false;
  }
  return EVP_DigestVerify(digest.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

}  // namespace

bool verify_pkcs1_sha256(std::span<const std::uint8_t> modulus,
                         std::span<const std::uint8_t> exponent,
                         std::span<const std::uint8_t> message,
                         std::span<const std::uint8_t> signature) {
  const bool verified = verify(modulus, exponent, message, signature);
  ERR_clear_error();
  return verified;
}

}  // namespace kesu::base::rsa
