// The WebSocket under a remote session: its rendezvous address (remote_ws_url), the settings
// every remote socket is opened with, the upkeep values of a connected session (keepalive,
// silence, the probe after a network change) and the re-connection of a lost socket to the same
// relay session, with its delays and the answers that make further attempts pointless.
//
//   auto url = remote_ws_url(endpoint, allow_loopback, session_id);  // "invalid_session_id", ...
//   auto socket = co_await open_remote_socket(rt, *url, *token, kReconnectAttemptLimit);
//   if (!socket && is_final_ws_refusal(socket.error())) give_up();
//   auto again = co_await reopen_remote_socket(context, session_id, group, stop, network);
//   if (!again.socket) end_session_silently();
//
// Remote sockets read messages and frames of up to 2 MiB (the largest sealed remote frame)
// with 128 KiB buffers. The agent masks every frame it sends; a masked frame from the server is
// a protocol error, which the session sees as a read error (RFC 6455, section 5.1).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/runtime.h"
#include "device-agent/link/device_channel.h"
#include "device-agent/remote/task_context.h"
#include "device-link/device_link.h"
#include "net/network_watch.h"
#include "net/websocket.h"

namespace kesu::device_agent::remote {

namespace asio = base::async::asio;
using namespace std::chrono_literals;

inline constexpr auto kKeepalivePeriod = 15s;  // first tick 15 s after the start
inline constexpr auto kSilenceLimit = 45s;     // without any message the socket counts as lost
inline constexpr auto kKeepalivePingLimit = 4s;
inline constexpr auto kProbeDeadline = 4s;  // after a network change, for any message
inline constexpr auto kProbePingLimit = 2s;
inline constexpr auto kReconnectAttemptLimit = 10s;
inline constexpr std::array<std::chrono::milliseconds, 5> kReconnectDelays = {400ms, 1000ms, 2000ms,
                                                                              4000ms, 5000ms};
inline constexpr std::uint64_t kRemoteMessageMax = 2'097'152;
inline constexpr std::size_t kRemoteSocketBuffer = 131'072;

// The delay after failed attempt `attempt` (from 0): the table's entry min(attempt, 4).
[[nodiscard]] std::chrono::milliseconds reconnect_delay(std::uint32_t attempt);

// 1 to 128 of A-Z a-z 0-9 _ -.
[[nodiscard]] bool valid_session_id(std::string_view id);

// The endpoint as validate_endpoint gives it, path "/v1/remote/ws/" + the session id, query
// "role=desktop": "invalid_session_id" (not 1 to 128 of A-Z a-z 0-9 _ -), checked first, or
// "invalid_remote_endpoint".
[[nodiscard]] std::expected<std::string, std::string> remote_ws_url(std::string_view endpoint,
                                                                    bool allow_loopback_development,
                                                                    std::string_view session_id);

[[nodiscard]] proxy::WsSettings remote_ws_settings();

// True when the service itself refused the relay session: an upgrade answered with 401, 403,
// 404 or 410 that is not a web page (no content type, one holding a byte other than tab or
// visible ASCII, or one naming neither "text/html" nor "application/xhtml").
[[nodiscard]] bool is_final_ws_refusal(const proxy::WsConnectError& error);

// Opens a remote socket with "Bearer " and the token (the header's copy is wiped when released)
// within `limit`, and starts reading it.
[[nodiscard]] asio::awaitable<std::expected<link::DeviceChannel, proxy::WsConnectError>>
open_remote_socket(base::async::Runtime& runtime, std::string url,
                   const device_link::SecretToken& token, std::chrono::nanoseconds limit);

struct Reopened {
  std::optional<link::DeviceChannel> socket;  // none: the session ends without a message
  bool network_closed = false;                // the network watch closed meanwhile
};

// Opens a new socket to the session's rendezvous until one opens, the refusal is final, the
// address cannot be built, or the agent's stop, the group channel or the session stop channel
// says to end (checked before each attempt and watched during attempts and delays). A network
// change restarts the delays and tries at once; with `network_watching` false, or once the watch
// has closed, changes are not watched (a close during an attempt counts as a failed attempt).
[[nodiscard]] asio::awaitable<Reopened> reopen_remote_socket(
    const RemoteTaskContext& context, std::string session_id, ReasonReceiver& group,
    ReasonReceiver& stop, network::NetworkGeneration& network, bool network_watching);

}  // namespace kesu::device_agent::remote
