#include "device-agent/remote/session.h"

#include <algorithm>
#include <utility>

#include "device-agent/remote/session_messages.h"
#include "net/deadline.h"

namespace kesu::device_agent::remote {

RemoteSessionGuard::RemoteSessionGuard(std::shared_ptr<RemoteStatusState> status,
                                       capture::CaptureDemand demand,
                                       records::ActiveRemotePeer peer)
    : status_(std::move(status)), demand_(std::move(demand)), session_id_(peer.session_id) {
  bool streaming = false;
  {
    auto locked = status_->lock();
    auto& peers = locked.status().connected_peers;
    std::erase_if(peers, [&](const auto& p) { return p.session_id == session_id_; });
    peers.push_back(std::move(peer));
    locked.status().relay_state = "connected";
    locked.status().pending_sas.reset();
    locked.write_remote_status();
    locked.streaming_sessions().insert(session_id_);
    streaming = !locked.streaming_sessions().empty();
  }
  demand_.set_remote_streaming(streaming);
}

RemoteSessionGuard::~RemoteSessionGuard() {
  bool streaming = false;
  {
    auto locked = status_->lock();
    auto& status = locked.status();
    const auto before = status.connected_peers.size();
    std::erase_if(status.connected_peers,
                  [&](const auto& p) { return p.session_id == session_id_; });
    locked.streaming_sessions().erase(session_id_);
    if (status.connected_peers.size() != before) {
      status.relay_state = !status.connected_peers.empty()             ? "connected"
                           : status.plugin_installed && status.enabled ? "ready"
                                                                       : "idle";
      locked.write_remote_status();
    }
    streaming = !locked.streaming_sessions().empty();
  }
  demand_.set_remote_streaming(streaming);
}

void set_session_streaming(const RemoteSessionGuard& guard, bool on) {
  bool streaming = false;
  {
    auto locked = guard.status_->lock();
    if (on)
      locked.streaming_sessions().insert(guard.session_id_);
    else
      locked.streaming_sessions().erase(guard.session_id_);
    streaming = !locked.streaming_sessions().empty();
  }
  guard.demand_.set_remote_streaming(streaming);
}

asio::awaitable<void> end_remote_session(link::DeviceChannel& socket,
                                         device_link::remote::RemoteSessionCipher& cipher,
                                         std::string reason) {
  if (!socket.is_open()) co_return;
  const protocol::DesktopToRemote revoked{protocol::DesktopToRemote::Revoked{std::move(reason)}};
  (void)co_await send_remote_message(revoked, cipher, socket, kRemoteClosingSendLimit);
  auto close = socket.close();
  (void)co_await proxy::within(proxy::deadline_after(kRemoteClosingSendLimit), std::move(close));
}

namespace {

// The status entry of a session that connects now.
records::ActiveRemotePeer connected_peer(const RemotePeerInfo& peer) {
  const auto now = unix_ms_now();
  return {.session_id = peer.session_id,
          .peer_id = peer.peer_id,
          .peer_label = peer.peer_label,
          .tier = peer.tier,
          .connected_at_ms = now,
          .last_activity_ms = now};
}

}  // namespace

RemoteSession::RemoteSession(RemoteTaskContext context_in, RemotePeerInfo peer_in,
                             link::DeviceChannel socket_in,
                             device_link::remote::RemoteSessionCipher cipher_in,
                             ReasonReceiver group_in, ReasonReceiver stop_in)
    : context(std::move(context_in)),
      peer(std::move(peer_in)),
      socket(std::move(socket_in)),
      cipher(std::move(cipher_in)),
      group(std::move(group_in)),
      stop(std::move(stop_in)),
      guard(context.status, context.demand, connected_peer(peer)),
      last_receive(Clock::now()) {}

void RemoteSession::refresh_pause() {
  paused_local = context.controls->local_paused->load();
  paused_remote = context.controls->remote_paused->load();
}

void RemoteSession::request_frame() {
  frames.request();
  context.frames.mark_changed();
}

asio::awaitable<bool> RemoteSession::send(const protocol::DesktopToRemote& message) {
  auto sent = co_await send_remote_message(message, cipher, socket, kRemoteSendLimit);
  co_return sent.has_value();
}

asio::awaitable<bool> RemoteSession::send_projection() {
  const protocol::DesktopToRemote message{projections.next(paused_local, paused_remote)};
  const bool sent = co_await send(message);
  if (sent) projections.sent(Clock::now());
  co_return sent;
}

asio::awaitable<bool> RemoteSession::send_command_projection(std::optional<std::string_view> state,
                                                             std::optional<std::string_view> line) {
  const protocol::DesktopToRemote message{
      projections.next(paused_local, paused_remote, state, line)};
  co_return co_await send(message);
}

}  // namespace kesu::device_agent::remote
