// The external address allow-list with a host table of the test's own.
#include "desktop-shell/app/external_url.h"

#include <gtest/gtest.h>

#include <array>

namespace kesu::desktop_shell {
namespace {

constexpr std::array<std::string_view, 2> kSite = {"site.test", "www.site.test"};
constexpr std::array<std::string_view, 1> kCard = {"billing.card.test"};
constexpr std::array<std::string_view, 1> kGateway = {"gateway.pay.test"};
const ExternalUrlHosts kHosts{kSite, kCard, kGateway};

std::string gateway(std::string_view extra = "", std::size_t sign = 64) {
  return "https://gateway.pay.test/gateway.do?method=alipay.trade.page.pay&sign_type=RSA2"
         "&charset=utf-8&version=1.0&app_id=1&sign=" +
         std::string(sign, 's') + std::string(extra);
}

TEST(ExternalUrl, Addresses) {
  const std::optional<std::string> realm = "https://id.test/realms/acme";
  const std::optional<std::string> none;
  struct Case {
    std::string url;
    std::optional<std::string> issuer;
    std::optional<std::string> base;
    bool allowed;
  };
  const Case cases[] = {
      {"https://site.test/pricing", none, none, true},
      {"https://www.site.test:443/", none, none, true},
      {"https://site.test:8443/", none, none, false},
      {"http://site.test/", none, none, false},
      {"https://user@site.test/", none, none, false},
      {"https://site.test/?Code=1", none, none, false},
      {"https://site.test/?ACCESS_TOKEN", none, none, false},
      {"https://site.test/?a=1&%41uthorization=x", none, none, false},
      {"https://site.test/?id+token=x", none, none, true},
      {"https://site.test/?codes=1", none, none, true},
      {"https://site.test/#code=1", none, none, true},
      {"https://site.test/" + std::string(4080, 'a'), none, none, false},
      {"https://billing.card.test/session/x", none, none, true},
      {"https://other.test/", none, none, false},
      {gateway(), none, none, true},
      {gateway("", 63), none, none, false},
      {gateway("&method=alipay.trade.page.pay"), none, none, false},
      {gateway("&extra=1"), none, none, false},
      {gateway("#top"), none, none, false},
      {gateway("&format=JSON&timestamp=2026"), none, none, true},
      {"https://gateway.pay.test/gateway.do?method=alipay.trade.page.pay&sign_type=RSA2"
       "&charset=utf-8&sign=" +
           std::string(64, 's'),
       none, none, false},  // no version
      {"https://id.test/realms/acme/account/applications", realm, none, true},
      {"https://id.test/realms/acme/account", realm, none, true},
      {"https://id.test/realms/acme/account?referrer=x", realm, none, true},
      {"https://id.test/realms/acme/account#x", realm, none, false},
      {"https://id.test/realms/acme/accountx", realm, none, false},
      {"https://id.test:8443/realms/acme/account/applications", realm, none, false},
      {"https://id.test/realms/acme/account/?code=1", realm, none, false},
      {"https://id.test/realms/acme/account/", none, none, false},
      {"https://id.test/tenant/account/", "https://id.test/tenant", none, false},
      {"https://id.test/console/account/x", "https://id.test/tenant",
       "https://id.test/console/account/", true},
      {"https://id.test/console/x", "https://id.test/tenant", "https://id.test/console/", false},
      {"https://id.test/realms/acme/account", "http://id.test/realms/acme", none, false},
      {"https://id.test/a/account", "https://id.test/realms/acme", "https://other.test/a/account",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(external_url_allowed(c.url, c.issuer, c.base, kHosts), c.allowed)
        << c.url.substr(0, 120);
  }
}

TEST(ExternalUrl, QueryParamIs) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"a", "1"}, {"b", "2"}, {"b", "2"}};
  EXPECT_TRUE(query_param_is(pairs, "a", "1"));
  EXPECT_FALSE(query_param_is(pairs, "a", "10"));
  EXPECT_FALSE(query_param_is(pairs, "b", "2"));
  EXPECT_FALSE(query_param_is(pairs, "c", ""));
}

}  // namespace
}  // namespace kesu::desktop_shell
