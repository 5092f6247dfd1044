#include "net/direct_client_cache.h"

#include <algorithm>

#include "base/url/url.h"

namespace kesu::proxy {

DirectClientCache::DirectClientCache(asio::any_io_executor ex,
                                     std::shared_ptr<HttpClient> base_client,
                                     network::NetworkGeneration network,
                                     RoutePreferenceMemory& routes)
    : ex_(std::move(ex)),
      base_client_(std::move(base_client)),
      network_(std::move(network)),
      routes_(routes) {}

std::shared_ptr<DirectClientCache> DirectClientCache::create(
    asio::any_io_executor ex, std::shared_ptr<HttpClient> base_client,
    network::NetworkGeneration network, RoutePreferenceMemory* routes) {
  std::shared_ptr<DirectClientCache> cache(
      new DirectClientCache(std::move(ex), std::move(base_client), std::move(network),
                            routes ? *routes : route_preference_memory()));
  auto& set = cache->set_;
  set.env_snapshot = proxy_env_vars();
  set.choice = choose_proxy();
  set.direct_client = cache->base_client_;
  set.built_generation = cache->current_generation();
  set.proxied_client =
      http_client_with_proxy(cache->ex_, set.choice, set.env_snapshot, no_proxy_value());
  return cache;
}

std::uint64_t DirectClientCache::current_generation() const {
  return std::max(network_.current(), network_.raw_changes());
}

DirectClientCache::ClientSet DirectClientCache::client_set() const {
  std::lock_guard lock(set_mutex_);
  return set_;
}

void rebuild_direct_clients(DirectClientCache::ClientSet& set, asio::any_io_executor ex,
                            ProxyEnvVars env_snapshot, ProxyChoice choice,
                            std::uint64_t generation) {
  if (auto direct = http_client_without_proxy(ex)) set.direct_client = std::move(direct);
  set.proxied_client = http_client_with_proxy(ex, choice, env_snapshot, no_proxy_value());
  set.env_snapshot = std::move(env_snapshot);
  set.choice = std::move(choice);
  set.built_generation = generation;
}

DirectClients direct_client_for(DirectClientCache& cache, std::string_view endpoint_url) {
  std::optional<std::string> host;
  if (auto url = base::url::Url::parse(endpoint_url); url && url->host())
    host = std::string(*url->host());
  if (url_host_is_loopback(endpoint_url))
    return {.primary = cache.base_client_, .proxied = nullptr, .proxy_first = false, .host = host};

  const auto generation = cache.current_generation();
  std::optional<DirectClientCache::Decision> decision;
  {
    std::lock_guard lock(cache.decision_mutex_);
    const auto& last = cache.last_decision_;
    if (last && last->decided_generation == generation && last->host == host) decision = last;
  }
  if (!decision) {
    // Reading the system settings may take a while: no lock is held here.
    decision = DirectClientCache::Decision{
        .env_snapshot = proxy_env_vars(),
        .choice = host ? proxy_for_host(*host) : choose_proxy(),
        .host = host,
        .decided_generation = generation,
    };
    std::lock_guard lock(cache.decision_mutex_);
    cache.last_decision_ = decision;
  }

  DirectClients out;
  {
    std::lock_guard lock(cache.set_mutex_);
    auto& set = cache.set_;
    if (set.choice != decision->choice || set.env_snapshot != decision->env_snapshot ||
        set.built_generation != generation) {
      rebuild_direct_clients(set, cache.ex_, decision->env_snapshot, decision->choice, generation);
    }
    out.primary = set.direct_client;
    out.proxied = set.proxied_client;
  }
  out.host = std::move(host);
  out.proxy_first = out.proxied && out.host && cache.routes_.prefers_proxy_route(*out.host);
  return out;
}

void clear_direct_client_cache(DirectClientCache& cache) {
  cache.routes_.clear();
  {
    std::lock_guard lock(cache.decision_mutex_);
    cache.last_decision_.reset();
  }
  std::lock_guard lock(cache.set_mutex_);
  auto& set = cache.set_;
  rebuild_direct_clients(set, cache.ex_, set.env_snapshot, set.choice, set.built_generation);
}

}  // namespace kesu::proxy
