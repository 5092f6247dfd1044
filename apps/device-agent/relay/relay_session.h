// One relay session: from a connected "/v1/device/relay" channel to the end of that connection.
// The loop is the socket's only reader and writer: it keeps the connection alive with pings,
// notices silence, starts a TCP tunnel for each `open` and a direct request for each
// `direct_open`, routes stream data to them, sends what they queue in the outbox and applies
// `frames_keep` to the frame store.
//
//   auto end = co_await relay_loop(runtime, std::move(channel), shutdown, config);
//   if (end == SessionEnd::shutdown) co_return;   // else back off and reconnect
//
// When the session ends, however it ends, every tunnel and direct task it started is stopped
// and every stream input closes.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "device-agent/relay/relay_link.h"

namespace kesu::device_agent::relay {

enum class SessionEnd {
  shutdown,               // the relay shutdown signal changed
  relay_timeout,          // silence at a heartbeat tick, or no answer after a network change
  relay_disconnected,     // close, end, read error, or a send that failed or ran out of time
  relay_message_invalid,  // a Text that is not exactly one RelayServerMessage
  relay_frame_invalid,    // a Binary shorter than 8 or longer than 65,544 bytes
};
[[nodiscard]] std::string_view session_end_code(SessionEnd end);

[[nodiscard]] asio::awaitable<SessionEnd> relay_loop(base::async::Runtime& runtime,
                                                     link::DeviceChannel channel,
                                                     base::async::watch::Receiver<bool>& shutdown,
                                                     RelaySessionConfig config);

// `frames_keep`: the kept set becomes the revisions; with a non-empty set, frames below its
// largest revision and not in it go (the others keep their order); then the store's byte trim.
void apply_frames_keep(RelayFrameStore& store, const std::vector<std::uint64_t>& revisions);

}  // namespace kesu::device_agent::relay
