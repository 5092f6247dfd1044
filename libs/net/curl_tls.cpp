#include "net/curl_tls.h"

#include <openssl/ssl.h>

#include <initializer_list>

namespace kesu::proxy {

namespace {

CURLcode use_trust(CURL*, void* ssl_ctx, void* trust) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(trust));
  return CURLE_OK;
}

}  // namespace

void set_curl_tls(CURL* easy, X509_STORE* trust) {
  for (auto option : {CURLOPT_SSL_VERIFYPEER, CURLOPT_PROXY_SSL_VERIFYPEER})
    curl_easy_setopt(easy, option, 1L);
  for (auto option : {CURLOPT_SSL_VERIFYHOST, CURLOPT_PROXY_SSL_VERIFYHOST})
    curl_easy_setopt(easy, option, 2L);
  for (auto option : {CURLOPT_SSLVERSION, CURLOPT_PROXY_SSLVERSION})
    curl_easy_setopt(easy, option, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // The trust comes from the store alone (set on each TLS context as libcurl makes it).
  for (auto option : {CURLOPT_CAINFO, CURLOPT_CAPATH, CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH})
    curl_easy_setopt(easy, option, static_cast<char*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &use_trust);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, trust);
}

}  // namespace kesu::proxy
