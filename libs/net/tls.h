// TLS for the agent's own connections: TLS 1.2 or later, the peer's chain and name always
// verified, trust from the system's bundle and folder plus the certificates SSL_CERT_FILE and
// SSL_CERT_DIR name, and never a fallback to an unverified connection.
//
//   auto context = kesu::proxy::tls_client_context();        // per connection
//   asio::ssl::stream<Tcp::socket> tls(std::move(socket), **context);
//   if (!kesu::proxy::prepare_tls_client(tls.native_handle(), "svc.example")) fail();
//
// A name is checked against the certificate's DNS names and sent as SNI; an IP literal is checked
// against its IP addresses and not sent (SNI carries names only).
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kesu::proxy {

struct TrustLocations {
  std::vector<std::string> files;  // PEM bundles
  std::vector<std::string> dirs;   // hashed certificate folders
  bool operator==(const TrustLocations&) const = default;
};

// The system's default bundle and folder, then SSL_CERT_FILE, then each folder of SSL_CERT_DIR
// (":"-separated), as the environment says now.
[[nodiscard]] TrustLocations tls_trust_locations();
// Adds every location that can be read to the store; the others are skipped.
void load_tls_trust(X509_STORE* store, const TrustLocations& locations);

// The trust store for the locations the environment names now: built once per distinct set of
// locations and shared (X509 stores are safe to share between connections and threads). The
// caller owns one reference; null when OpenSSL cannot make one.
[[nodiscard]] X509_STORE* shared_tls_trust_store();

// A client context as above; the error is OpenSSL's text.
[[nodiscard]] std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string>
tls_client_context();
// Sets the name check and SNI (or the address check) for one connection to host (brackets
// ignored); false when OpenSSL refuses them.
[[nodiscard]] bool prepare_tls_client(SSL* ssl, std::string_view host);

}  // namespace kesu::proxy
