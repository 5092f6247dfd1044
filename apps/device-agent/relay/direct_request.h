// A direct-mode request: for the service's `direct_open`, the agent collects the request
// template from the stream, puts the screen images in, sends it to the provider's
// "/v1/chat/completions" with the service's Authorization value through the agent's HTTP clients
// (direct or through the proxy, with one retry on the other route after a connect failure), and
// streams the answer back as `direct_head`, binary frames and `direct_ended`; a request that
// cannot be made is answered `direct_refused` with a reason code.
//
//   runtime.spawn(direct_request_task(runtime, std::move(open), std::move(input), context, tx));
//
// The Authorization value and the body are never logged; the value is wiped once the request is
// made.
#pragma once

#include <cstdint>
#include <memory>

#include "device-agent/relay/relay_link.h"

namespace kesu::device_agent::relay {

inline constexpr std::string_view kDirectPath = "/v1/chat/completions";
inline constexpr std::uint64_t kMaxTemplateBytes = 67'108'864;

[[nodiscard]] asio::awaitable<void> direct_request_task(
    base::async::Runtime& runtime, protocol::RelayServerMessage::DirectOpen open, StreamInput input,
    std::shared_ptr<const DirectContext> context, RelaySender sender);

// A header value usable in `direct_head`: every byte a tab or printable ASCII.
[[nodiscard]] bool usable_header_value(std::string_view value);

}  // namespace kesu::device_agent::relay
