#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <mutex>

#include "net/address.h"

namespace kesu::proxy {

TrustLocations tls_trust_locations() {
  TrustLocations t;
  t.files.emplace_back(X509_get_default_cert_file());
  t.dirs.emplace_back(X509_get_default_cert_dir());
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) t.files.emplace_back(file);
  if (const char* dirs = std::getenv("SSL_CERT_DIR"); dirs && *dirs) {
    std::string_view rest = dirs;
    for (;;) {
      const auto colon = rest.find(':');
      if (auto dir = rest.substr(0, colon); !dir.empty()) t.dirs.emplace_back(dir);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return t;
}

void load_tls_trust(X509_STORE* store, const TrustLocations& locations) {
  for (const auto& file : locations.files) (void)X509_STORE_load_file(store, file.c_str());
  for (const auto& dir : locations.dirs) (void)X509_STORE_load_path(store, dir.c_str());
  ERR_clear_error();  // a missing location is no error of the connection
}

X509_STORE* shared_tls_trust_store() {
  static std::mutex mutex;
  static TrustLocations cached_locations;
  static X509_STORE* cached = nullptr;  // one reference held here
  auto locations = tls_trust_locations();
  std::lock_guard lock(mutex);
  if (!cached || locations != cached_locations) {
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    load_tls_trust(store, locations);
    if (cached) X509_STORE_free(cached);
    cached = store;
    cached_locations = std::move(locations);
  }
  X509_STORE_up_ref(cached);
  return cached;
}

std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> tls_client_context() {
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) {
    const char* reason = ERR_reason_error_string(ERR_get_error());
    std::string text = reason ? reason : "SSL_CTX_new failed";
    ERR_clear_error();
    return std::unexpected(std::move(text));
  }
  auto context = std::make_shared<boost::asio::ssl::context>(raw);  // takes ownership
  SSL_CTX* ctx = context->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    ERR_clear_error();
    return std::unexpected(std::string("cannot require TLS 1.2"));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  X509_STORE* trust = shared_tls_trust_store();
  if (!trust) return std::unexpected(std::string("cannot make a certificate store"));
  SSL_CTX_set_cert_store(ctx, trust);  // takes the reference
  return context;
}

bool prepare_tls_client(SSL* ssl, std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  const std::string name(host);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool ok;
  if (parse_ip_address(name)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
  } else {
    ok = !name.empty() && SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 &&
         SSL_set1_host(ssl, name.c_str()) == 1;
  }
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace kesu::proxy
