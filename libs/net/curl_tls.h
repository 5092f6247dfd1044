// TLS of a libcurl transfer, shared by every HTTP client of the programs (the agent's
// asynchronous clients and the launcher's blocking one): TLS 1.2 or later to the server and to
// an https proxy, the peer's chain and name always verified, and trust taken from the given store
// alone (the TLS module's shared store: the system's bundle and folder plus SSL_CERT_FILE and
// SSL_CERT_DIR), never from libcurl's own defaults.
//
//   X509_STORE* trust = kesu::proxy::shared_tls_trust_store();   // kept while transfers run
//   kesu::proxy::set_curl_tls(easy, trust);
#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

namespace kesu::proxy {

// Sets the handle's TLS options; the store must outlive the handle's transfers.
void set_curl_tls(CURL* easy, X509_STORE* trust);

}  // namespace kesu::proxy
