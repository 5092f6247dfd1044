// What the two HTTP clients (the asynchronous HttpClient and the BlockingHttpClient) do alike with
// a libcurl handle: the options every request takes, and the one reading of a failed transfer.
//
//   bool sent = false;
//   set_common_easy_options(easy, {.url = url, .proxy = proxy, ..., .sent = &sent});
//   ... perform ...
//   if (code != CURLE_OK) return std::unexpected(easy_failure(easy, code, sent));
#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <chrono>

#include "net/http_client.h"

namespace kesu::proxy {

void curl_global_init_once();

struct CommonEasyOptions {
  const char* url = "";
  const char* proxy = "";  // "": none, whatever the environment says
  std::chrono::milliseconds connect_limit{15'000};
  std::chrono::milliseconds total_limit{0};  // 0: none
  std::chrono::seconds max_idle{30};         // a pooled connection idle longer is not reused
  X509_STORE* trust = nullptr;
  curl_slist* headers = nullptr;
  bool* sent = nullptr;  // set once the connection is ready and the request goes out
};

// http and https only, redirects never followed, no signals, TCP no-delay and keep-alive probes
// after 15 s idle, the proxy set explicitly (its CONNECT answer's headers not passed on), TLS as
// set_curl_tls sets it, and the given limits and header list.
void set_common_easy_options(CURL* easy, const CommonEasyOptions& options);

// The failure of a transfer that ended with code: its kind, libcurl's text, whether the request
// had gone out, and the status of a proxy that refused the tunnel.
[[nodiscard]] HttpError easy_failure(CURL* easy, CURLcode code, bool sent);

}  // namespace kesu::proxy
