#include "net/curl_easy.h"

#include <mutex>

#include "net/curl_tls.h"

namespace kesu::proxy {

namespace {

int on_prerequest(void* sent, char*, char*, int, int) {
  *static_cast<bool*>(sent) = true;
  return CURL_PREREQFUNC_OK;
}

HttpError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return HttpError::Kind::invalid_request;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return HttpError::Kind::connect;
    case CURLE_PROXY:
      return HttpError::Kind::proxy;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return HttpError::Kind::tls;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return HttpError::Kind::closed;
    default:
      return HttpError::Kind::transfer;
  }
}

}  // namespace

void curl_global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void set_common_easy_options(CURL* e, const CommonEasyOptions& o) {
  curl_easy_setopt(e, CURLOPT_URL, o.url);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_limit.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_limit.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(o.max_idle.count()));
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 15L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(e, CURLOPT_PROXY, o.proxy);
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set_curl_tls(e, o.trust);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, o.headers);
  if (o.sent) {
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_prerequest);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, o.sent);
  }
}

HttpError easy_failure(CURL* easy, CURLcode code, bool sent) {
  long tunnel_status = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &tunnel_status);
  HttpError error{kind_of(code), curl_easy_strerror(code)};
  error.sent = sent;
  if (tunnel_status >= 300 && tunnel_status <= 599) {
    error.kind = HttpError::Kind::proxy_refused;
    error.proxy_status = static_cast<unsigned>(tunnel_status);
  }
  return error;
}

}  // namespace kesu::proxy
