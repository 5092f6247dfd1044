// A relay TCP tunnel: for the service's `open` a TCP connection to the provider host on port 443,
// directly or through the user's proxy (HTTP CONNECT or SOCKS5) with the route memory, and the
// bytes copied both ways as they come. Answers `opened` or `open_failed` "provider_unreachable",
// and `closed` when the tunnel is over.
//
//   runtime.spawn(relay_tunnel_task(runtime, stream, host, 443, std::move(input), sender, {}));
//
// The bytes are opaque: the tunnel neither reads nor changes them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "device-agent/relay/relay_link.h"

namespace kesu::device_agent::relay {

struct TunnelLimits {
  std::chrono::nanoseconds connect = 10s;     // both routes together
  std::chrono::nanoseconds first_route = 5s;  // the route tried first when a proxy is set
  std::chrono::nanoseconds read = 180s;       // one read from the provider
  std::chrono::nanoseconds write = 60s;       // writing one chunk to the provider
};

[[nodiscard]] asio::awaitable<void> relay_tunnel_task(base::async::Runtime& runtime,
                                                      std::uint64_t stream, std::string host,
                                                      std::uint16_t port, StreamInput input,
                                                      RelaySender sender, TunnelLimits limits);

}  // namespace kesu::device_agent::relay
