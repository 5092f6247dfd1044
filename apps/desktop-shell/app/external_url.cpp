#include "desktop-shell/app/external_url.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/url/form.h"
#include "base/url/percent.h"
#include "base/url/url.h"
#include "desktop-shell/app/workers.h"
#include "platform/browser.h"
#include "platform/opener.h"

namespace kesu::desktop_shell {
namespace {

using base::url::FormPair;
using base::url::Url;

constexpr std::array<std::string_view, 2> kSiteHosts = {"tavren.ai", "www.tavren.ai"};
constexpr std::array<std::string_view, 2> kCardHosts = {"billing.stripe.com",
                                                        "checkout.stripe.com"};
constexpr std::array<std::string_view, 2> kGatewayHosts = {"openapi.alipay.com",
                                                           "openapi-sandbox.dl.alipaydev.com"};

constexpr std::array<std::string_view, 6> kCredentialNames = {
    "code", "token", "id_token", "access_token", "refresh_token", "authorization"};
constexpr std::array<std::string_view, 11> kPagePayNames = {
    "app_id",     "biz_content", "charset",   "format",    "method", "notify_url",
    "return_url", "sign",        "sign_type", "timestamp", "version"};

constexpr std::size_t kMaxUrlBytes = 4096;

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

bool in(std::span<const std::string_view> list, std::string_view word) {
  return std::ranges::find(list, word) != list.end();
}

std::vector<FormPair> query_pairs(const Url& url) {
  const auto query = url.query();
  return query ? base::url::parse_form(*query) : std::vector<FormPair>{};
}

bool https_without_credentials(const Url& url) {
  return url.scheme() == "https" && url.username().empty() && url.password().empty();
}

// The port, explicit or the scheme's default, is 443 (the parser drops a default port).
bool port_443(const Url& url) {
  return !url.port() || *url.port() == 443;
}

bool gateway_allowed(const Url& url, const std::vector<FormPair>& pairs) {
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    for (std::size_t j = i + 1; j < pairs.size(); ++j) {
      if (pairs[i].first == pairs[j].first) return false;
    }
  }
  if (!port_443(url) || url.path() != "/gateway.do" || url.fragment()) return false;
  if (!query_param_is(pairs, "method", "alipay.trade.page.pay") ||
      !query_param_is(pairs, "sign_type", "RSA2") || !query_param_is(pairs, "charset", "utf-8") ||
      !query_param_is(pairs, "version", "1.0")) {
    return false;
  }
  bool signed_long_enough = false;
  for (const auto& [name, value] : pairs) {
    if (!in(kPagePayNames, name)) return false;
    if (name == "sign") signed_long_enough = value.size() > 63;
  }
  return signed_long_enough;
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

bool same_origin(const Url& a, const Url& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port();
}

bool plain_https(const Url& url) {
  return https_without_credentials(url) && !url.query() && !url.fragment();
}

bool account_console_allowed(const Url& url, const std::optional<std::string>& issuer_text,
                             const std::optional<std::string>& account_base) {
  if (!issuer_text) return false;
  const auto issuer = Url::parse(*issuer_text);
  if (!issuer || !plain_https(*issuer)) return false;
  std::string base_text;
  if (account_base) {
    base_text = *account_base;
  } else {
    if (issuer->path().find("/realms/") == std::string_view::npos) return false;
    base_text = std::string(without_trailing_slashes(*issuer_text)) + "/account/";
  }
  const auto base = Url::parse(base_text);
  if (!base || !plain_https(*base) || !same_origin(*base, *issuer)) return false;
  const std::string_view console = without_trailing_slashes(base->path());
  if (!console.ends_with("/account")) return false;
  if (!same_origin(url, *base) || url.fragment()) return false;
  const std::string_view path = url.path();
  return path == console ||
         (path.starts_with(console) && path.size() > console.size() && path[console.size()] == '/');
}

}  // namespace

const ExternalUrlHosts& external_url_hosts() {
  static const ExternalUrlHosts hosts{kSiteHosts, kCardHosts, kGatewayHosts};
  return hosts;
}

bool query_param_is(std::span<const std::pair<std::string, std::string>> pairs,
                    std::string_view name, std::string_view value) {
  const auto named = std::ranges::count_if(pairs, [&](const auto& p) { return p.first == name; });
  if (named != 1) return false;
  return std::ranges::find_if(pairs, [&](const auto& p) { return p.first == name; })->second ==
         value;
}

bool external_url_allowed(std::string_view text, const std::optional<std::string>& issuer,
                          const std::optional<std::string>& account_base,
                          const ExternalUrlHosts& hosts) {
  if (text.size() > kMaxUrlBytes) return false;
  const auto url = Url::parse(text);
  if (!url || !https_without_credentials(*url)) return false;
  const auto pairs = query_pairs(*url);
  for (const auto& [name, value] : pairs) {
    for (std::string_view credential : kCredentialNames) {
      if (equal_ignoring_case(name, credential)) return false;
    }
  }
  const std::string_view host = url->host().value_or("");
  if (in(hosts.site, host) || in(hosts.card, host)) return port_443(*url);
  if (in(hosts.gateway, host)) return gateway_allowed(*url, pairs);
  return account_console_allowed(*url, issuer, account_base);
}

bool open_url_reporting(std::string_view url) {
  return platform::browser::open_url(url).has_value();
}

void open_url_in_workspace(std::string_view url) {
  const auto parsed = base::url::Url::parse(url);
  if (!parsed || parsed->scheme() != "file") return;
  // The opener takes the path: a target beginning with "/" is never read as an option.
  const std::string path = base::url::percent_decode(parsed->path());
  if (!path.starts_with('/') || path.find('\0') != std::string::npos) return;
  const auto program = platform::opener::open_program(path);
  std::vector<std::string> words{program.program};
  words.insert(words.end(), program.args.begin(), program.args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return;
  spawn_worker([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
}

}  // namespace kesu::desktop_shell
