#include <iostream>
#include <nlohmann/json.hpp>

#include "base/async/runtime.h"
#include "commands.h"
#include "net/direct_client_cache.h"

namespace kesu::devlink {

namespace {
namespace asio = base::async::asio;
}  // namespace

// devlink http-get URL [--proxied]: builds a direct-mode client cache as the relay link does,
// prints what it answers for URL ({"host":…,"proxied":…,"proxy_first":…}), then the status of
// one GET with the client without proxy, or the proxied one with --proxied.
int cmd_http_get(Args args) {
  constexpr std::string_view kUsage = "http-get URL [--proxied]";
  auto p = parse_args(args, {}, {"--proxied"});
  if (!p.complete || p.positionals.size() != 1) return usage(kUsage);
  const bool use_proxied = !p.options.empty();
  auto rt = base::async::Runtime::create({.worker_threads = 2});
  if (!rt) return fail(rt.error());
  auto ex = (*rt)->executor();
  auto base_client = proxy::http_client_without_proxy(ex);
  if (!base_client) return fail("cannot build an HTTP client");
  auto cache = proxy::DirectClientCache::create(ex, base_client,
                                                network::subscribe_network_changes(nullptr));
  const std::string url(p.positionals[0]);
  auto clients = proxy::direct_client_for(*cache, url);
  nlohmann::ordered_json out;
  out["host"] = clients.host ? nlohmann::ordered_json(*clients.host) : nullptr;
  out["proxied"] = clients.proxied != nullptr;
  out["proxy_first"] = clients.proxy_first;
  std::cout << out.dump() << std::endl;

  auto client = use_proxied ? clients.proxied : clients.primary;
  if (!client) {
    std::cout << "error: no proxied client\n";
    return 1;
  }
  auto r = (*rt)->block_on(client->send({.url = url}));
  if (!r) return fail(r.error().message);
  if (!*r) {
    std::cout << "error: " << r->error().message << '\n';
    return 1;
  }
  std::cout << (*r)->status << '\n';
  return std::cout.flush() ? 0 : 1;
}

}  // namespace kesu::devlink
