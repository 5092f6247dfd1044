// The route memory: flags per normalised host, the oldest recording dropped at 64 hosts, and
// everything forgotten when the network-change count moves.
#include "net/route_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace kesu::proxy {
namespace {

struct Fixture {
  std::atomic<std::uint64_t> changes{1};
  RoutePreferenceMemory memory{[this] { return changes.load(); }};
};

TEST(RouteMemory, RemembersPerNormalisedHost) {
  Fixture f;
  EXPECT_FALSE(f.memory.prefers_proxy_route("svc.example"));
  f.memory.record_proxy_outcome("Svc.Example.", true);
  EXPECT_TRUE(f.memory.prefers_proxy_route("svc.example"));
  EXPECT_TRUE(f.memory.prefers_proxy_route(" [SVC.EXAMPLE] "));
  f.memory.record_proxy_outcome("svc.example", false);
  EXPECT_FALSE(f.memory.prefers_proxy_route("svc.example"));
  f.memory.record_proxy_outcome("  ", true);  // an empty key is never stored
  EXPECT_FALSE(f.memory.prefers_proxy_route(""));
}

TEST(RouteMemory, DropsTheOldestRecordingBeyond64Hosts) {
  Fixture f;
  for (int i = 0; i < 64; ++i) f.memory.record_proxy_outcome("h" + std::to_string(i), true);
  // Re-recording an existing host drops nothing and makes it the newest.
  f.memory.record_proxy_outcome("h0", true);
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(f.memory.prefers_proxy_route("h" + std::to_string(i)));
  f.memory.record_proxy_outcome("h64", true);
  EXPECT_FALSE(f.memory.prefers_proxy_route("h1"));  // recorded longest ago
  EXPECT_TRUE(f.memory.prefers_proxy_route("h0"));
  EXPECT_TRUE(f.memory.prefers_proxy_route("h64"));
  f.memory.record_proxy_outcome("h65", true);
  EXPECT_FALSE(f.memory.prefers_proxy_route("h2"));
  EXPECT_TRUE(f.memory.prefers_proxy_route("h3"));
}

TEST(RouteMemory, ANetworkChangeOrAClearEmptiesIt) {
  Fixture f;
  f.memory.record_proxy_outcome("a", true);
  ++f.changes;
  EXPECT_FALSE(f.memory.prefers_proxy_route("a"));
  f.memory.record_proxy_outcome("b", true);
  EXPECT_TRUE(f.memory.prefers_proxy_route("b"));  // recorded after the change: kept
  f.memory.clear();
  EXPECT_FALSE(f.memory.prefers_proxy_route("b"));
  // A clear takes the current count: the next lookup does not clear again.
  f.memory.record_proxy_outcome("c", true);
  EXPECT_TRUE(f.memory.prefers_proxy_route("c"));
}

}  // namespace
}  // namespace kesu::proxy
