// The proxy decision from given sources: bypass entries, the system settings, PAC-style texts and
// the candidate lists, plus the reading of the environment itself.
#include "net/proxy_choice.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support.h"

namespace kesu::proxy {
namespace {

TEST(BypassEntry, MatchesAsTheBypassRulesSay) {
  struct Case {
    const char* host;  // already normalised
    const char* entry;
    bool matches;
  };
  const Case cases[] = {
      {"example.com", ".example.com", true},
      {"a.b.example.com", ".example.com", true},
      {"example.com", "*.example.com", true},
      {"a.b.example.com", "*.example.com", true},
      {"badexample.com", "*.example.com", false},
      {"example.com", "example.com", true},
      {"a.example.com", "example.com", false},
      {"shop.example.org", "*example*", true},
      {"shop.example.org", "shop*.org", true},
      {"shop.example.org", "*.net", false},
      {"example.com", "example.com:8443", true},
      {"example.com", "https://example.com/path", true},
      {"example.com", "  EXAMPLE.com.  ", true},
      {"anything", "*", true},
      {"anything", "", false},
      {"anything", "   ", false},
      {"intranet", "<local>", true},
      {"intranet", "<LOCAL>", true},
      {"intranet.corp", "<local>", false},
      {"fe80::1", "<local>", false},
      {"localhost", "<-loopback>", false},
      {"10.1.2.3", "10.0.0.0/8", true},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"10.example.com", "10.0.0.0/8", false},
      {"169.254.7.1", "169.254/16", true},
      {"169.255.7.1", "169.254/16", false},
      {"10.9.9.9", "+10/+8", true},
      {"2001:db8::5", "::/0", true},
      {"10.1.2.3", "::/0", false},
      {"2001:db8::5", "[2001:db8::]/32", true},
      {"2001:db9::5", "[2001:db8::]/32", false},
      {"10.1.2.3", "0.0.0.0/0", true},
      {"10.1.2.3", "10.0.0.0/33", false},  // not a block: compared as the name "10.0.0.0"
      {"::1", "[::1]", true},
      {"::1", "[::1]:8080", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bypass_entry_matches(c.host, c.entry), c.matches)
        << "host " << c.host << " entry '" << c.entry << "'";
  }
}

TEST(HostBypassesProxy, SplitsTheSystemListOnBothSeparatorsAndNoProxyOnCommasOnly) {
  const std::optional<std::string> none;
  EXPECT_TRUE(host_bypasses_proxy("a.example.com", std::string("x.org;.example.com"), none));
  EXPECT_TRUE(host_bypasses_proxy("a.example.com", std::string("x.org,.example.com"), none));
  EXPECT_TRUE(host_bypasses_proxy("a.example.com", none, std::string("x.org, .example.com")));
  // A semicolon does not separate bypass-list entries.
  EXPECT_FALSE(host_bypasses_proxy("a.example.com", none, std::string("x.org;.example.com")));
  EXPECT_TRUE(host_bypasses_proxy("[A.Example.COM.]", none, std::string(".example.com")));
  EXPECT_FALSE(host_bypasses_proxy("  ", none, std::string("*")));  // an empty host never
}

TEST(Hosts, NormalisationAndLoopback) {
  EXPECT_EQ(normalize_proxy_host("  [Svc.Example.COM..] "), "svc.example.com");
  EXPECT_EQ(normalize_proxy_host("[::1]"), "::1");

  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LOCALHOST.", true},
      {"127.0.0.5", true},
      {"127.255.0.1", true},
      {"[::1]", true},
      {"::ffff:127.0.0.1", true},
      {"[::ffff:127.9.9.9]", true},
      {"localhost.localdomain", false},
      {"128.0.0.1", false},
      {"::2", false},
      {"::ffff:10.0.0.1", false},
      {"", false},
      {"0177.0.0.1", false},  // not a dotted-quad address
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;

  EXPECT_TRUE(url_host_is_loopback("http://127.0.0.1:8080/v1"));
  EXPECT_TRUE(url_host_is_loopback("https://[::1]/"));
  EXPECT_TRUE(url_host_is_loopback("http://LocalHost./"));
  EXPECT_FALSE(url_host_is_loopback("https://api.example/"));
  EXPECT_FALSE(url_host_is_loopback("not a url"));
  EXPECT_FALSE(url_host_is_loopback("mailto:someone@localhost"));
}

TEST(ProxyServerList, SystemAndPacStyleTexts) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    V urls;
  };
  const Case cases[] = {
      {"https=p1:443;http=p2:80;socks=p3:1080",
       {"http://p1:443", "http://p2:80", "socks5h://p3:1080"}},
      {"PROXY p1:8080; SOCKS5 s1:1080; DIRECT", {"http://p1:8080", "socks5h://s1:1080"}},
      {"SOCKS s1:1080; PROXY p1:8080", {"http://p1:8080", "socks5h://s1:1080"}},
      {"  ", {}},
      {"DIRECT", {}},
      {"PROXY", {}},
      {"PROXY DIRECT", {}},
      {"SOCKS4 old:1080; HTTPS secure:443", {"http://secure:443"}},
      {"bare:3128 http=p2:80", {"http://p2:80", "http://bare:3128"}},
      {"http=p:1;http=p:1;PROXY p:1", {"http://p:1"}},
      {"socks=socks5://s:1;ftp=x:21", {"socks5://s:1"}},
      {"http= ;https=h:1", {"http://h:1"}},
      {"PROXY\tp1:8080\u00a0DIRECT", {"http://p1:8080"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_proxy_server_list(c.text), c.urls) << "'" << c.text << "'";
}

platform::proxy_settings::Service service(std::int64_t enable, std::string host,
                                          std::optional<std::int64_t> port) {
  return {enable, std::move(host), port};
}

TEST(SystemSettings, ReducesTheDictionary) {
  using platform::proxy_settings::ProxyDictionary;
  EXPECT_EQ(system_proxy_settings_from(std::nullopt), std::nullopt);
  EXPECT_EQ(system_proxy_settings_from(ProxyDictionary{}), SystemProxySettings{});

  ProxyDictionary d;
  d.https = service(1, " p1 ", 443);
  d.http = service(1, "p2", 0);  // a port of 0 does not count: the default
  d.socks = service(7, "::1", std::nullopt);
  d.exceptions = std::vector<std::string>{" *.local ", "", "  ", "169.254/16"};
  EXPECT_EQ(
      system_proxy_settings_from(d),
      (SystemProxySettings{"https=p1:443;http=p2:80;socks=[::1]:1080", "*.local;169.254/16"}));

  d.https = service(1, "   ", 443);      // enabled with an empty host: no entry
  d.http = service(0, "p2", 8080);       // not enabled
  d.socks = service(1, "[::1]", 70000);  // out of range: the default port
  d.exceptions.reset();
  EXPECT_EQ(system_proxy_settings_from(d), (SystemProxySettings{"socks=[::1]:1080", std::nullopt}));

  d.socks.enable.reset();  // an enable flag that is not a number
  EXPECT_EQ(system_proxy_settings_from(d), SystemProxySettings{});
}

ProxyEnvVars vars(std::initializer_list<std::pair<std::size_t, const char*>> set) {
  ProxyEnvVars v;
  for (auto [i, value] : set) v[i] = value;
  return v;
}
constexpr std::size_t kHttpsUpper = 0, kHttpsLower = 1, kHttpUpper = 2, kAllLower = 5;

TEST(Candidates, FromVariablesBypassListAndSystemSettings) {
  using V = std::vector<std::string>;
  const SystemProxySettings system{"https=p1:443;socks=s1:1080", std::nullopt};
  struct Case {
    const char* name;
    ProxySources sources;
    const char* host;
    bool proxy_loopback;
    V candidates;
  };
  const Case cases[] = {
      {"nothing configured", {}, "svc.example", false, {}},
      {"no scheme gets http://",
       {vars({{kHttpUpper, "proxy.local:3128"}}), {}, {}},
       "svc.example",
       false,
       {"http://proxy.local:3128"}},
      {"an https proxy is dropped",
       {vars({{kHttpsLower, "https://p:443"}}), {}, {}},
       "svc.example",
       false,
       {}},
      {"the same proxy twice is listed once",
       {vars({{kHttpsUpper, "http://p:3128"}, {kHttpUpper, "http://p:3128"}}), {}, {}},
       "svc.example",
       false,
       {"http://p:3128"}},
      {"order: HTTPS before HTTP before ALL",
       {vars({{kAllLower, "socks5://a:1"}, {kHttpUpper, "h:2"}, {kHttpsUpper, " s:3 "}}), {}, {}},
       "svc.example",
       false,
       {"http://s:3", "http://h:2", "socks5://a:1"}},
      {"blank variables count as unset",
       {vars({{kHttpsUpper, "  "}}), {}, {}},
       "svc.example",
       false,
       {}},
      {"an unparsable value is dropped",
       {vars({{kHttpsUpper, "http://[bad"}}), {}, {}},
       "svc.example",
       false,
       {}},
      {"loopback goes direct", {vars({{kHttpsUpper, "p:1"}}), {}, system}, "LOCALHOST.", false, {}},
      {"[::1] goes direct", {vars({{kHttpsUpper, "p:1"}}), {}, {}}, "[::1]", false, {}},
      {"127.0.0.5 goes direct", {vars({{kHttpsUpper, "p:1"}}), {}, {}}, "127.0.0.5", false, {}},
      {"loopback proxied when asked",
       {vars({{kHttpsUpper, "p:1"}}), {}, {}},
       "localhost",
       true,
       {"http://p:1"}},
      {"loopback proxied by <-loopback>",
       {vars({{kHttpsUpper, "p:1"}}), {}, SystemProxySettings{std::nullopt, "x; <-LOOPBACK>"}},
       "127.0.0.1",
       false,
       {"http://p:1"}},
      {"bypass list", {vars({{kHttpsUpper, "p:1"}}), ".internal", {}}, "a.b.internal", false, {}},
      {"system exceptions",
       {vars({{kHttpsUpper, "p:1"}}), {}, SystemProxySettings{"http=p2:80", "*.corp"}},
       "x.corp",
       false,
       {}},
      {"system proxies after the variables",
       {vars({{kHttpUpper, "http://v:1"}}), {}, system},
       "svc.example",
       false,
       {"http://v:1", "http://p1:443", "socks5h://s1:1080"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_proxy_for(c.sources, c.host, c.proxy_loopback), c.candidates) << c.name;
  }
}

TEST(Choice, ForHttpClients) {
  using C = ProxyChoice;
  const SystemProxySettings system{"socks=s1:1080;http=p2:80", "*.corp"};
  EXPECT_EQ(proxy_choice_from({}, std::nullopt), C{});
  EXPECT_EQ(proxy_choice_from(vars({{kAllLower, "x:1"}}), system), C{C::Environment{}});
  EXPECT_EQ(proxy_choice_from(vars({{kAllLower, "  "}}), system), C{C::System{"http://p2:80"}});
  EXPECT_EQ(proxy_choice_from({}, SystemProxySettings{"DIRECT", std::nullopt}), C{});
  // The bypass rules apply to a known host; the loopback exemption does not.
  EXPECT_EQ(proxy_for_host(ProxySources{{}, {}, system}, "x.corp"), C{});
  EXPECT_EQ(proxy_for_host(ProxySources{{}, {}, system}, "localhost"),
            C{C::System{"http://p2:80"}});
  EXPECT_EQ(proxy_for_host(ProxySources{vars({{kHttpUpper, "p"}}), "*", {}}, "any"), C{});
}

// The environment itself: set, read, restored.
TEST(Environment, ReadsTheVariablesUntrimmedAndTheBypassListWithFallback) {
  net_test::ClearedVariables cleared;
  ::setenv("https_proxy", " http://p:1 ", 1);
  ::setenv("ALL_PROXY", "\xff\xfe", 1);  // not UTF-8: absent
  auto v = proxy_env_vars();
  EXPECT_EQ(v[1], " http://p:1 ");
  EXPECT_EQ(v[4], std::nullopt);
  EXPECT_EQ(v[0], std::nullopt);

  EXPECT_EQ(no_proxy_value(), std::nullopt);
  ::setenv("NO_PROXY", "  ", 1);
  ::setenv("no_proxy", ".lower", 1);
  EXPECT_EQ(no_proxy_value(), ".lower");
  ::setenv("NO_PROXY", ".upper", 1);
  EXPECT_EQ(no_proxy_value(), ".upper");

  ::setenv("HTTPS_PROXY", "http://u:p@127.0.0.1:8888", 1);
  ::setenv("NO_PROXY", ".internal", 1);
  EXPECT_EQ(resolve_proxy_for("svc.example", 443, false),
            (std::vector<std::string>{"http://u:p@127.0.0.1:8888", "http://p:1"}));
  EXPECT_TRUE(resolve_proxy_for("a.b.internal", 443, false).empty());
  EXPECT_TRUE(resolve_proxy_for("127.0.0.1", 443, false).empty());
  EXPECT_EQ(resolve_proxy_for("127.0.0.1", 443, true).size(), 2u);
  EXPECT_EQ(choose_proxy(), ProxyChoice{ProxyChoice::Environment{}});
  EXPECT_EQ(proxy_for_host("x.internal"), ProxyChoice{});
}

}  // namespace
}  // namespace kesu::proxy
