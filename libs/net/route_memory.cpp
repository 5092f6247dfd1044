#include "net/route_memory.h"

#include <algorithm>
#include <new>

#include "net/network_watch.h"
#include "net/proxy_choice.h"

namespace kesu::proxy {

RoutePreferenceMemory::RoutePreferenceMemory(std::function<std::uint64_t()> change_count)
    : change_count_(std::move(change_count)), seen_change_count_(change_count_()) {}

void RoutePreferenceMemory::refresh_locked() {
  const auto now = change_count_();
  if (now == seen_change_count_) return;
  flags_.clear();
  order_.clear();
  seen_change_count_ = now;
}

bool RoutePreferenceMemory::prefers_proxy_route(std::string_view host) {
  const auto key = normalize_proxy_host(host);
  if (key.empty()) return false;
  std::lock_guard lock(mutex_);
  if (abandoned_) return false;
  refresh_locked();
  const auto it = flags_.find(key);
  return it != flags_.end() && it->second;
}

void RoutePreferenceMemory::record_proxy_outcome(std::string_view host, bool proxy_first) {
  auto key = normalize_proxy_host(host);
  if (key.empty()) return;
  std::lock_guard lock(mutex_);
  if (abandoned_) return;
  try {
    refresh_locked();
    if (auto it = flags_.find(key); it != flags_.end()) {
      it->second = proxy_first;
      order_.erase(std::ranges::find(order_, key));
      order_.push_back(std::move(key));
      return;
    }
    while (order_.size() >= kCapacity) {
      flags_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(key);
    flags_.emplace(std::move(key), proxy_first);
  } catch (const std::bad_alloc&) {
    abandoned_ = true;  // flags and order may disagree now
  }
}

void RoutePreferenceMemory::clear() {
  std::lock_guard lock(mutex_);
  flags_.clear();
  order_.clear();
  seen_change_count_ = change_count_();
}

RoutePreferenceMemory& route_preference_memory() {
  static auto* memory = new RoutePreferenceMemory(network::network_change_count);
  return *memory;
}

}  // namespace kesu::proxy
