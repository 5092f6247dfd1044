#include "launcher/login/browser_login.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/base64.h"
#include "base/fd.h"
#include "base/os_error.h"
#include "base/sha256.h"
#include "base/url/percent.h"
#include "base/url/url.h"
#include "launcher/app/browser.h"
#include "launcher/login/app_grant.h"
#include "launcher/login/id_token.h"
#include "launcher/login/idp_request.h"
#include "launcher/login/redirect_listener.h"

namespace kesu::launcher {
namespace {

using namespace std::chrono_literals;
using Kind = FlowError::Kind;
using Flag = std::atomic<bool>;

constexpr auto kDiscoveryMaxAge = 3600s;
constexpr int kBindAttempts = 20;
constexpr auto kBindRetryWait = 50ms;

// The run in progress, by its cancellation flag. Held only to look or swap.
struct LoginSlot {
  std::mutex mutex;
  std::shared_ptr<Flag> flag;
};
LoginSlot& login_slot() {
  static auto* slot = new LoginSlot;
  return *slot;
}

// One entry: the endpoints fetched for one discovery URL. Held only to look or swap.
struct DiscoveryCache {
  std::mutex mutex;
  std::string url;
  std::chrono::steady_clock::time_point fetched;
  std::optional<OidcEndpoints> endpoints;
};
DiscoveryCache& discovery_cache() {
  static auto* cache = new DiscoveryCache;
  return *cache;
}

// Registers the run's flag (cancelling an older run) and releases the slot when the run ends,
// unless a newer run took it meanwhile.
class Registration {
 public:
  Registration() : flag_(std::make_shared<Flag>(false)) {
    LoginSlot& slot = login_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.flag) slot.flag->store(true);
    slot.flag = flag_;
  }
  ~Registration() {
    LoginSlot& slot = login_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.flag == flag_) slot.flag.reset();
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  [[nodiscard]] const Flag& flag() const { return *flag_; }

 private:
  std::shared_ptr<Flag> flag_;
};

// 32 bytes of the system's entropy as URL-safe Base64 without padding, in a wiped buffer.
std::optional<base::SecretString> random_parameter() {
  base::SecretBytes bytes(32);
  if (::getentropy(bytes.data(), bytes.size()) != 0) return std::nullopt;
  return base::base64::encode_url_secret(bytes.span());
}

// Appends "name=value" in form encoding without leaving a copy in freed memory.
void append_pair(base::SecretString& out, std::string_view name, std::string_view value) {
  if (!out.empty()) out.append("&");
  std::string encoded;
  encoded.reserve((name.size() + value.size()) * 3 + 1);  // no reallocation
  base::url::append_percent_encoded(encoded, name, base::url::kFormSet, /*space_as_plus=*/true);
  encoded += '=';
  base::url::append_percent_encoded(encoded, value, base::url::kFormSet, /*space_as_plus=*/true);
  out.append(encoded);
  base::secure_wipe(encoded.data(), encoded.capacity());
}

// A listening socket on 127.0.0.1:port, or the error number.
std::expected<base::UniqueFd, int> listen_loopback(std::uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return std::unexpected(errno);
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return std::unexpected(errno);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 128) != 0) {
    return std::unexpected(errno);
  }
  return fd;
}

std::expected<base::UniqueFd, FlowError> bind_redirect_listener(const NativeOidcProfile& profile,
                                                                const Flag& cancelled) {
  const std::uint16_t port = profile.redirect_uri.port().value_or(80);
  for (int attempt = 1;; ++attempt) {
    if (cancelled.load())
      return std::unexpected(flow_error("cancelled", "callback", Kind::cancelled));
    auto listener = listen_loopback(port);
    if (listener) return std::move(*listener);
    if (listener.error() == EADDRINUSE && attempt < kBindAttempts) {
      std::this_thread::sleep_for(kBindRetryWait);
      continue;
    }
    return std::unexpected(
        flow_error("bind:" + base::os_error_text(listener.error()), "callback", Kind::refused));
  }
}

}  // namespace

std::int64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

void cancel_native_login() {
  LoginSlot& slot = login_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.flag) slot.flag->store(true);
}

std::expected<OidcEndpoints, FlowError> discover_endpoints(const NativeOidcProfile& profile) {
  DiscoveryCache& cache = discovery_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (cache.endpoints && cache.url == profile.discovery_uri &&
        std::chrono::steady_clock::now() - cache.fetched < kDiscoveryMaxAge) {
      return *cache.endpoints;
    }
  }
  const auto fail = [](std::string code) {
    return std::unexpected(flow_error(std::move(code), "discovery"));
  };
  auto body = idp_request(profile.discovery_uri);
  if (!body) {
    FlowError error = std::move(body.error());
    error.stage = "discovery";
    error.kind = Kind::failed;
    return std::unexpected(std::move(error));
  }
  auto document = parse_document(body->view());
  if (!document) return fail("json:" + document.error().message);
  if (!document->is_object()) return fail("not_object");
  auto issuer = json_text_member(*document, "issuer");
  if (!issuer) return fail(issuer.error());
  if (*issuer != profile.issuer) return fail("discovery_issuer_mismatch");
  const auto issuer_url = base::url::Url::parse(profile.issuer);
  if (!issuer_url) return fail("bad_issuer");

  OidcEndpoints endpoints;
  const std::array<std::pair<std::string_view, std::string*>, 5> names{{
      {"authorization_endpoint", &endpoints.authorization_endpoint},
      {"token_endpoint", &endpoints.token_endpoint},
      {"jwks_uri", &endpoints.jwks_uri},
      {"revocation_endpoint", &endpoints.revocation_endpoint},
      {"end_session_endpoint", &endpoints.end_session_endpoint},
  }};
  for (const auto& [name, slot] : names) {
    auto text = json_text_member(*document, name);
    if (!text) return fail(text.error());
    const auto url = base::url::Url::parse(*text);
    if (!url) return fail("bad_" + std::string(name));
    if (!is_plain_https_url(*url) || !same_origin(*url, *issuer_url)) {
      return fail("discovery_authority_mismatch:" + std::string(name));
    }
    *slot = url->href();
  }

  std::lock_guard lock(cache.mutex);
  cache.url = profile.discovery_uri;
  cache.fetched = std::chrono::steady_clock::now();
  cache.endpoints = endpoints;
  return endpoints;
}

base::SecretString build_authorization_url(const NativeOidcProfile& profile,
                                           std::string_view authorization_endpoint,
                                           std::string_view state, std::string_view nonce,
                                           std::string_view verifier, bool registration) {
  const auto endpoint = base::url::Url::parse(authorization_endpoint);
  if (!endpoint) return {};
  const bool logto = profile.provider == "logto";
  auto digest = base::sha256::digest(verifier);
  if (!digest) return {};
  const std::string challenge = base::base64::encode_url(*digest);
  const std::string redirect = profile.redirect_uri.href();

  base::SecretString query;
  append_pair(query, "response_type", "code");
  append_pair(query, "scope",
              logto ? "openid email profile offline_access" : "openid email profile");
  append_pair(query, "prompt", logto ? "login consent" : "login");
  append_pair(query, "max_age", "0");
  append_pair(query, "client_id", profile.client_id);
  append_pair(query, "redirect_uri", redirect);
  append_pair(query, "state", state);
  append_pair(query, "nonce", nonce);
  append_pair(query, "code_challenge_method", "S256");
  append_pair(query, "code_challenge", challenge);
  if (profile.resource) append_pair(query, "resource", *profile.resource);
  if (registration && logto) append_pair(query, "first_screen", "register");

  // The endpoint's own query stays ahead; it has no fragment (a plain https URL).
  std::string href = endpoint->href();
  const auto own_query = endpoint->query();
  base::SecretString url = base::SecretString::from(href);
  if (!own_query) {
    url.append("?");
  } else if (!own_query->empty()) {
    url.append("&");
  }
  url.append(query.view());
  return url;
}

std::expected<Document, FlowError> run_native_login(const NativeOidcProfile& profile,
                                                    bool registration) {
  const Registration run;
  auto state = random_parameter();
  auto nonce = state ? random_parameter() : std::nullopt;
  auto verifier = nonce ? random_parameter() : std::nullopt;
  if (!verifier) return std::unexpected(flow_error("entropy_unavailable", "discovery"));

  auto endpoints = discover_endpoints(profile);
  if (!endpoints) return std::unexpected(std::move(endpoints.error()));

  auto listener = bind_redirect_listener(profile, run.flag());
  if (!listener) return std::unexpected(std::move(listener.error()));

  {
    const base::SecretString url =
        build_authorization_url(profile, endpoints->authorization_endpoint, state->view(),
                                nonce->view(), verifier->view(), registration);
    if (auto opened = open_url_in_browser(url.view()); !opened) {
      return std::unexpected(flow_error(std::move(opened.error()), "browser"));
    }
  }

  auto code = wait_for_redirect(listener->get(), profile.issuer, state->view(), run.flag());
  listener->close();
  if (!code) return std::unexpected(std::move(code.error()));

  auto body = request_tokens(profile, endpoints->token_endpoint, code->view(), verifier->view());
  code->clear();
  verifier->clear();
  if (!body) return std::unexpected(std::move(body.error()));
  auto tokens = parse_document(body->view());
  if (!tokens) return std::unexpected(flow_error("json:" + tokens.error().message, "token"));
  if (!tokens->is_object()) return std::unexpected(flow_error("not_object", "token"));

  auto jwks = fetch_jwks(endpoints->jwks_uri, *tokens);
  if (!jwks) return std::unexpected(std::move(jwks.error()));
  auto record =
      verify_id_token(*tokens, profile, *jwks, nonce->view(), std::nullopt, unix_now_secs());
  if (!record) return std::unexpected(std::move(record.error()));

  auto answer = exchange_app_grant(profile, *record);
  if (!answer) return std::unexpected(std::move(answer.error()));
  (*answer)["email_auth"] = std::move(*record);
  return std::move(*answer);
}

}  // namespace kesu::launcher
