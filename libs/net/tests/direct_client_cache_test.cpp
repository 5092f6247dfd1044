// The direct-mode client cache: when it decides and builds again, what loopback endpoints get,
// and how the route memory and a clear reach its answer.
#include "net/direct_client_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support.h"

namespace kesu::proxy {
namespace {

namespace async = base::async;

class DirectClientCacheTest : public ::testing::Test {
 protected:
  void TearDown() override {
    watch_ = network::NetworkWatch();
    rt_.reset();
  }

  // A cache whose network subscription comes from a watch the test notifies by hand.
  std::shared_ptr<DirectClientCache> make_cache() {
    watch_ = network::start_network_watch(
        *rt_, true,
        [this](std::function<void()> on_change)
            -> std::expected<std::unique_ptr<platform::network_changes::Watch>, std::string> {
          notify_ = std::move(on_change);
          return std::make_unique<platform::network_changes::Watch>();
        });
    auto ex = rt_->executor();
    return DirectClientCache::create(ex, http_client_without_proxy(ex),
                                     network::subscribe_network_changes(&watch_), &routes_);
  }

  net_test::ClearedVariables cleared_;
  std::unique_ptr<async::Runtime> rt_ = net_test::make_runtime(1);
  network::NetworkWatch watch_;
  std::function<void()> notify_;
  std::uint64_t changes_ = 1;
  RoutePreferenceMemory routes_{[this] { return changes_; }};
};

TEST_F(DirectClientCacheTest, LoopbackEndpointsAlwaysGetTheBaseClient) {
  ::setenv("HTTPS_PROXY", "http://proxy.example:3128", 1);
  auto cache = make_cache();
  const auto base = cache->client_set().direct_client;
  for (const char* url : {"http://127.0.0.1:8080/v1", "https://localhost/x", "http://[::1]:1/"}) {
    auto c = direct_client_for(*cache, url);
    EXPECT_EQ(c.primary, base) << url;
    EXPECT_EQ(c.proxied, nullptr) << url;
    EXPECT_FALSE(c.proxy_first) << url;
  }
}

TEST_F(DirectClientCacheTest, DecidesAndBuildsOnceUntilTheNetworkChanges) {
  ::setenv("HTTPS_PROXY", "http://proxy.example:3128", 1);
  auto cache = make_cache();
  auto first = direct_client_for(*cache, "https://api.provider.example/v1/chat");
  ASSERT_NE(first.proxied, nullptr);
  EXPECT_EQ(first.host, "api.provider.example");
  EXPECT_EQ(first.proxied->proxy_mode().kind.index(), 2u);  // Environment

  // Without a network change the earlier decision stands, even though the variables moved on.
  ::unsetenv("HTTPS_PROXY");
  auto second = direct_client_for(*cache, "https://api.provider.example/v1/models");
  EXPECT_EQ(second.primary, first.primary);
  EXPECT_EQ(second.proxied, first.proxied);

  // A raw network notification: decided again (no proxy now), both clients rebuilt.
  notify_();
  auto third = direct_client_for(*cache, "https://api.provider.example/v1/chat");
  EXPECT_NE(third.primary, first.primary);
  EXPECT_EQ(third.proxied, nullptr);
  EXPECT_FALSE(third.proxy_first);
  EXPECT_EQ(cache->client_set().built_generation, cache->current_generation());
}

TEST_F(DirectClientCacheTest, BypassRouteMemoryAndClear) {
  ::setenv("HTTP_PROXY", "http://proxy.example:3128", 1);
  ::setenv("NO_PROXY", ".internal", 1);
  auto cache = make_cache();
  auto bypassed = direct_client_for(*cache, "https://llm.internal/v1");
  EXPECT_EQ(bypassed.proxied, nullptr);
  EXPECT_FALSE(bypassed.proxy_first);

  auto proxied = direct_client_for(*cache, "https://api.provider.example/v1");
  ASSERT_NE(proxied.proxied, nullptr);
  EXPECT_FALSE(proxied.proxy_first);
  routes_.record_proxy_outcome("API.provider.example", true);
  EXPECT_TRUE(direct_client_for(*cache, "https://api.provider.example/v1").proxy_first);

  const auto before = direct_client_for(*cache, "https://api.provider.example/v1");
  clear_direct_client_cache(*cache);
  auto after = direct_client_for(*cache, "https://api.provider.example/v1");
  EXPECT_FALSE(after.proxy_first);           // the route memory is empty
  EXPECT_NE(after.primary, before.primary);  // fresh clients, fresh connections
  EXPECT_NE(after.proxied, before.proxied);
}

TEST_F(DirectClientCacheTest, ProxyClientsFollowTheChoice) {
  auto ex = rt_->executor();
  EXPECT_EQ(http_client_with_proxy(ex, ProxyChoice{}), nullptr);
  EXPECT_EQ(http_client_with_proxy(ex, {ProxyChoice::System{"ftp://p:21"}}), nullptr);
  EXPECT_EQ(http_client_with_proxy(ex, {ProxyChoice::System{"http://"}}), nullptr);
  auto system = http_client_with_proxy(ex, {ProxyChoice::System{"socks5h://s:1080"}});
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(system->proxy_mode(), (HttpProxyMode{HttpProxyMode::Fixed{"socks5h://s:1080"}}));
}

TEST(EnvironmentProxy, PicksTheVariableForTheDestinationScheme) {
  HttpProxyMode::Environment mode;
  mode.vars[0] = "https-upper:1";        // HTTPS_PROXY
  mode.vars[3] = "http://http-lower:2";  // http_proxy
  mode.vars[5] = "  ";                   // all_proxy, blank
  mode.no_proxy = "skip.example";
  EXPECT_EQ(environment_proxy_for(mode, "https://a.example/"), "http://https-upper:1");
  EXPECT_EQ(environment_proxy_for(mode, "http://a.example/"), "http://http-lower:2");
  EXPECT_EQ(environment_proxy_for(mode, "http://skip.example/"), "");
  mode.vars[3].reset();
  mode.vars[4] = "socks5h://all:3";  // ALL_PROXY
  EXPECT_EQ(environment_proxy_for(mode, "http://a.example/"), "socks5h://all:3");
  EXPECT_EQ(environment_proxy_for(mode, "not a url"), "");
}

}  // namespace
}  // namespace kesu::proxy
