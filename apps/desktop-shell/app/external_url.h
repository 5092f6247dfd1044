// The allow-list of web addresses the pages may have opened in the user's browser: the product's
// site, the card-payment pages, the page-pay gateway (with its exact parameters) and the identity
// provider's account console. An address carrying an authorisation code or token parameter is
// never opened.
//
//   bool ok = external_url_allowed(url, state.identity_issuer, state.identity_account_base);
//
// Pure; any parse error or mismatch is a refusal.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kesu::desktop_shell {

// Host names compared exactly with the parsed (lower-cased) host.
struct ExternalUrlHosts {
  std::span<const std::string_view> site;     // the product's site and its www form
  std::span<const std::string_view> card;     // the card-payment portal and checkout
  std::span<const std::string_view> gateway;  // the page-pay gateway and its sandbox
};

// The shipped setting.
[[nodiscard]] const ExternalUrlHosts& external_url_hosts();

[[nodiscard]] bool external_url_allowed(std::string_view url,
                                        const std::optional<std::string>& issuer,
                                        const std::optional<std::string>& account_base,
                                        const ExternalUrlHosts& hosts = external_url_hosts());

// True only when exactly one pair carries the name and its value equals `value` byte for byte.
[[nodiscard]] bool query_param_is(std::span<const std::pair<std::string, std::string>> pairs,
                                  std::string_view name, std::string_view value);

// Hands the address to the user's browser; whether the opener started.
[[nodiscard]] bool open_url_reporting(std::string_view url);
// Hands a file address (the plugins folder) to the desktop's opener, without an answer.
void open_url_in_workspace(std::string_view url);

}  // namespace kesu::desktop_shell
