// One connected remote session as its loop and its command handling share it: the peer, the
// socket and cipher, the session's registration in the shared status and the capture demand
// (RemoteSessionGuard), and the state the session keeps (attached, stream wanted, the pause
// mirrors, frame and projection pacing, the transport's health).
//
//   RemoteSession session(std::move(context), {.session_id = id, .peer_id = p, ...},
//                         std::move(socket), std::move(cipher), std::move(group),
//                         std::move(stop));                 // registered from here on
//   set_session_streaming(session.guard, session.frames_allowed());
//   if (!co_await session.send_command_projection(std::nullopt, "已暂停 AI")) reconnect();
//   co_await end_remote_session(session.socket, session.cipher, "peer_revoked");
//
// The registration is undone by the guard's destructor, so a session that is cancelled at any
// wait leaves the status and the capture demand as they were before it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/runtime.h"
#include "device-agent/link/device_channel.h"
#include "device-agent/remote/pacing.h"
#include "device-agent/remote/task_context.h"
#include "device-link/protocol/remote_messages.h"
#include "device-link/remote/remote.h"

namespace kesu::device_agent::remote {

namespace asio = base::async::asio;

// The session's place in the shared status (its entry in `connected_peers`, "connected") and in
// the streaming-session set, from construction to destruction.
class RemoteSessionGuard {
 public:
  RemoteSessionGuard(std::shared_ptr<RemoteStatusState> status, capture::CaptureDemand demand,
                     records::ActiveRemotePeer peer);
  RemoteSessionGuard(const RemoteSessionGuard&) = delete;
  RemoteSessionGuard& operator=(const RemoteSessionGuard&) = delete;
  // Removes the entry and the stream; when the number of peers changed, `relay_state` becomes
  // "connected" (peers remain), "ready" (plugin installed and enabled) or "idle", and the status
  // is written. Remote streaming then follows the set.
  ~RemoteSessionGuard();

  [[nodiscard]] const std::string& session_id() const { return session_id_; }
  [[nodiscard]] RemoteStatusState& status() const { return *status_; }

 private:
  friend void set_session_streaming(const RemoteSessionGuard& guard, bool on);
  std::shared_ptr<RemoteStatusState> status_;
  capture::CaptureDemand demand_;
  std::string session_id_;
};

// Puts the session into the streaming-session set or takes it out, then tells the capture
// demand whether any session streams.
void set_session_streaming(const RemoteSessionGuard& guard, bool on);

// The last words of an ending session: `revoked` {reason} and a Close frame without payload,
// each within 35 ms; both outcomes are ignored.
[[nodiscard]] asio::awaitable<void> end_remote_session(
    link::DeviceChannel& socket, device_link::remote::RemoteSessionCipher& cipher,
    std::string reason);

// Who the session serves, from the hand-over.
struct RemotePeerInfo {
  std::string session_id;
  std::string peer_id;
  std::string peer_label;
  records::PeerTier tier = records::PeerTier::TaskDispatcher;
};

class RemoteSession {
 public:
  using Clock = std::chrono::steady_clock;

  RemoteSession(RemoteTaskContext context, RemotePeerInfo peer, link::DeviceChannel socket,
                device_link::remote::RemoteSessionCipher cipher, ReasonReceiver group,
                ReasonReceiver stop);
  RemoteSession(const RemoteSession&) = delete;
  RemoteSession& operator=(const RemoteSession&) = delete;

  // Reads both pause flags of the control block into the mirrors.
  void refresh_pause();
  // Attached, stream wanted and neither mirror set.
  [[nodiscard]] bool frames_allowed() const {
    return attached && stream_wanted && !paused_local && !paused_remote;
  }
  // The next frame tick sends a frame, even an unchanged one.
  void request_frame();

  // One message within 8 s; false when it could not be sent.
  [[nodiscard]] asio::awaitable<bool> send(const protocol::DesktopToRemote& message);
  // The next projection from the newest snapshot and the mirrors, recorded as the last one sent
  // when it goes out.
  [[nodiscard]] asio::awaitable<bool> send_projection();
  // The answer to a command: the next revision with the caller's state word and line; neither
  // the last projection time nor the last sent snapshot moves.
  [[nodiscard]] asio::awaitable<bool> send_command_projection(std::optional<std::string_view> state,
                                                              std::optional<std::string_view> line);

  RemoteTaskContext context;
  const RemotePeerInfo peer;
  link::DeviceChannel socket;
  device_link::remote::RemoteSessionCipher cipher;
  ReasonReceiver group;
  ReasonReceiver stop;
  RemoteSessionGuard guard;

  bool attached = false;
  bool stream_wanted = true;
  bool paused_local = false;
  bool paused_remote = false;
  FramePacing frames;
  ProjectionPacing projections;
  Clock::time_point last_receive;
  std::optional<Clock::time_point> transport_deadline;
  bool network_watching = true;
  bool projection_watching = true;
  bool reconnect_needed = false;
};

}  // namespace kesu::device_agent::remote
