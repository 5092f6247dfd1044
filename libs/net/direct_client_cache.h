// The HTTP clients of direct mode (chat-completion requests the agent makes to AI providers):
// per relay link one client without proxy and one for the current proxy configuration, rebuilt
// only when the proxy variables, the proxy choice or the network generation change, plus the
// last proxy decision for an endpoint host.
//
//   auto cache = DirectClientCache::create(ex, http_client_without_proxy(ex),
//                                          network::subscribe_network_changes(&watch));
//   auto clients = direct_client_for(*cache, "https://api.provider.example/v1/chat");
//   auto first = clients.proxy_first ? clients.proxied : clients.primary;   // then the other
//   ...
//   record_proxy_outcome(*clients.host, /*proxy_first=*/true);  // the proxy worked, direct not
//   clear_direct_client_cache(*cache);    // fresh connections and an empty route memory
//
// Loopback endpoints always get the base client. Clients handed out stay usable after a rebuild.
// Safe from any thread; the two locks are never held together, nor while deciding.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "net/network_watch.h"
#include "net/proxy_choice.h"
#include "net/route_memory.h"

namespace kesu::proxy {

struct DirectClients {
  std::shared_ptr<HttpClient> primary;  // without proxy
  std::shared_ptr<HttpClient> proxied;  // for the proxy configuration; may be null
  bool proxy_first = false;             // try proxied before primary
  std::optional<std::string> host;      // the endpoint's host: the route memory's key
};

class DirectClientCache {
 public:
  // The clients for the current proxy configuration.
  struct ClientSet {
    ProxyEnvVars env_snapshot;
    ProxyChoice choice;
    std::shared_ptr<HttpClient> direct_client;
    std::uint64_t built_generation = 0;
    std::shared_ptr<HttpClient> proxied_client;  // null for Direct or when it failed to build
  };
  // The last proxy decision for an endpoint host.
  struct Decision {
    ProxyEnvVars env_snapshot;
    ProxyChoice choice;
    std::optional<std::string> host;
    std::uint64_t decided_generation = 0;
  };

  // Fills the client set from the proxy variables and choose_proxy as they are now. The route
  // memory is the process's one unless a test gives its own.
  [[nodiscard]] static std::shared_ptr<DirectClientCache> create(
      asio::any_io_executor ex, std::shared_ptr<HttpClient> base_client,
      network::NetworkGeneration network, RoutePreferenceMemory* routes = nullptr);

  // The larger of the published generation and the raw notification count, read without waiting.
  [[nodiscard]] std::uint64_t current_generation() const;
  // A copy of the client set, for inspection.
  [[nodiscard]] ClientSet client_set() const;

 private:
  DirectClientCache(asio::any_io_executor ex, std::shared_ptr<HttpClient> base_client,
                    network::NetworkGeneration network, RoutePreferenceMemory& routes);
  friend DirectClients direct_client_for(DirectClientCache& cache, std::string_view endpoint_url);
  friend void clear_direct_client_cache(DirectClientCache& cache);

  asio::any_io_executor ex_;
  std::shared_ptr<HttpClient> base_client_;
  network::NetworkGeneration network_;
  RoutePreferenceMemory& routes_;
  mutable std::mutex set_mutex_;
  ClientSet set_;
  mutable std::mutex decision_mutex_;
  std::optional<Decision> last_decision_;
};

// The clients for one endpoint and the route to try first (see above).
[[nodiscard]] DirectClients direct_client_for(DirectClientCache& cache,
                                              std::string_view endpoint_url);
// Empties the route memory and the last decision, and rebuilds the clients for the same
// configuration, so that the next request opens fresh connections.
void clear_direct_client_cache(DirectClientCache& cache);
// A new client without proxy (the old one stays when that fails) and the client for choice.
void rebuild_direct_clients(DirectClientCache::ClientSet& set, asio::any_io_executor ex,
                            ProxyEnvVars env_snapshot, ProxyChoice choice,
                            std::uint64_t generation);

}  // namespace kesu::proxy
