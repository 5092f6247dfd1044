// The connected phase of one remote-control session: after the key agreement and `ready`, the
// pairing or reconnect flow hands the socket and cipher over, and the loop runs in the same task
// until the session ends. It keeps the peer informed (projections of the assistant's progress,
// JPEG frames while the peer wants them), carries out the peer's commands, keeps the socket
// alive and re-opens it after a loss, and keeps the session registered in the shared status and
// the capture demand.
//
//   co_await remote_session_loop(std::move(context),
//                                {.session_id = id, .peer_id = p, .peer_label = l, .tier = t},
//                                std::move(socket), std::move(cipher), std::move(group),
//                                std::move(session_stop));
//
// The session ends with `revoked` and a Close frame when the agent stops ("local_emergency_stop"),
// when the group or the session stop channel gives a reason, or when a peer's binary message
// cannot be opened ("invalid_encrypted_frame"); silently when the first projection cannot be
// sent, on a Close other than 1001, 1006, 1012 or 1013, or when the socket cannot be re-opened.
// Every wait is a cancellation point; the registration is undone whatever ends the loop.
#pragma once

#include "base/async/runtime.h"
#include "device-agent/link/device_channel.h"
#include "device-agent/remote/session.h"
#include "device-agent/remote/task_context.h"
#include "device-link/remote/remote.h"

namespace kesu::device_agent::remote {

inline constexpr auto kFrameTickPeriod = std::chrono::milliseconds(250);

[[nodiscard]] asio::awaitable<void> remote_session_loop(
    RemoteTaskContext context, RemotePeerInfo peer, link::DeviceChannel socket,
    device_link::remote::RemoteSessionCipher cipher, ReasonReceiver group,
    ReasonReceiver session_stop);

}  // namespace kesu::device_agent::remote
