// Which route, direct or through the proxy, to try first for a destination host: the route that
// worked after the other one failed is remembered, for at most 64 hosts (the oldest recording
// goes first), and everything is forgotten when the network configuration changes (the raw
// notification count of the network watch moved).
//
//   if (kesu::proxy::prefers_proxy_route(host)) try_proxy_then_direct(); else ...;
//   kesu::proxy::record_proxy_outcome(host, /*proxy_first=*/true);
//
// Hosts are keyed by normalize_proxy_host; an empty key is never stored (lookups answer false).
// WebSocket connects, relay tunnels and direct mode share the process's one memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kesu::proxy {

class RoutePreferenceMemory {
 public:
  static constexpr std::size_t kCapacity = 64;

  // change_count reads the raw network-change count (network::network_change_count).
  explicit RoutePreferenceMemory(std::function<std::uint64_t()> change_count);

  // True: try the proxy route first. False for a host not stored.
  [[nodiscard]] bool prefers_proxy_route(std::string_view host);
  void record_proxy_outcome(std::string_view host, bool proxy_first);
  // Forgets every host, as a network change would.
  void clear();

 private:
  // Under the lock: forgets everything when the change count moved.
  void refresh_locked();

  std::function<std::uint64_t()> change_count_;
  std::mutex mutex_;
  std::unordered_map<std::string, bool> flags_;
  std::deque<std::string> order_;  // oldest recording first
  std::uint64_t seen_change_count_ = 0;
  bool abandoned_ = false;  // an update failed half-way: answer false, record nothing
};

// The process's memory, created on first use, never destroyed.
[[nodiscard]] RoutePreferenceMemory& route_preference_memory();

[[nodiscard]] inline bool prefers_proxy_route(std::string_view host) {
  return route_preference_memory().prefers_proxy_route(host);
}
inline void record_proxy_outcome(std::string_view host, bool proxy_first) {
  route_preference_memory().record_proxy_outcome(host, proxy_first);
}

}  // namespace kesu::proxy
