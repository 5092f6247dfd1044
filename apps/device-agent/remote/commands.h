// What a connected peer may ask of the desktop, carried out under its tier and the agent's own
// state: tasks for the service (answered with a task_receipt), pause, resume and the emergency
// stop (answered with a projection), frame requests, the stream switch and ping (answered with a
// pong). Tasks and stops go on to the service as control messages on the control link's
// outgoing queue; the agent never runs a remote task itself. A read-only peer may watch, pause
// and stop, but neither resume nor submit tasks.
//
//   if (!co_await handle_remote_message(session, message)) reconnect();   // a reply failed
//   release_pair_ticket(status, profile_dir, session_id);                  // pairing's end
#pragma once

#include <string_view>

#include "device-agent/remote/session.h"
#include "device-link/protocol/remote_messages.h"

namespace kesu::device_agent::remote {

// Task receipt reasons, in the order their checks run.
inline constexpr std::string_view kReadOnlySupervisor = "read_only_supervisor";
inline constexpr std::string_view kDeviceStopped = "device_stopped";
inline constexpr std::string_view kPausedLocally = "paused_locally";
inline constexpr std::string_view kInvalidTaskPayload = "invalid_task_payload";
inline constexpr std::string_view kCloudLinkOffline = "cloud_link_offline";
inline constexpr std::string_view kControlChannelBusy = "control_channel_busy";
inline constexpr std::string_view kSubmitted = "submitted";

inline constexpr auto kControlQueueWait = std::chrono::seconds(2);  // paused, remote_stop

// Carries out one opened and validated message of the peer; false when a reply to the peer
// could not be sent (the session then re-opens its socket). The command's effects on the agent
// stay either way.
[[nodiscard]] asio::awaitable<bool> handle_remote_message(RemoteSession& session,
                                                          const protocol::RemoteToDesktop& message);

// When the status record's ticket session is `session_id`: clears it and removes the ticket
// files; otherwise nothing.
void release_pair_ticket(RemoteStatusState& status, const fs::path& profile_dir,
                         std::string_view session_id);

}  // namespace kesu::device_agent::remote
