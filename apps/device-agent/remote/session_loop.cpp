#include "device-agent/remote/session_loop.h"

#include <boost/asio/this_coro.hpp>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "base/async/optional_branch.h"
#include "base/async/select.h"
#include "device-agent/remote/commands.h"
#include "device-agent/remote/frame_job.h"
#include "device-agent/remote/session_messages.h"
#include "device-agent/remote/transport.h"
#include "net/deadline.h"

namespace kesu::device_agent::remote {
namespace {

using Clock = RemoteSession::Clock;
using base::async::maybe;
using link::Incoming;

// A periodic tick that, when it is taken late, starts its period again from then instead of
// catching up with a burst of ticks.
class Ticker {
 public:
  Ticker(Clock::time_point first, Clock::duration period) : next_(first), period_(period) {}
  [[nodiscard]] Clock::time_point next() const { return next_; }
  void taken(Clock::time_point now) {
    next_ = now > next_ + std::chrono::milliseconds(5) ? now + period_ : next_ + period_;
  }

 private:
  Clock::time_point next_;
  Clock::duration period_;
};

// How a handled event leaves the session.
struct Outcome {
  enum class Kind : std::uint8_t { go_on, end_silently, end_with_reason } kind = Kind::go_on;
  std::string reason;
  static Outcome go_on() { return {}; }
  static Outcome silently() { return {Kind::end_silently, {}}; }
  static Outcome with(std::string reason) { return {Kind::end_with_reason, std::move(reason)}; }
};

void touch(RemoteSession& s) {
  auto locked = s.context.status->lock();
  touch_remote_peer(locked.status().connected_peers, s.peer.session_id);
}

// The agent's stop, then the group channel, then the session's own stop channel.
std::optional<std::string> held_end_reason(RemoteSession& s) {
  if (s.context.controls->stop_requested->load()) return std::string("local_emergency_stop");
  if (auto reason = s.group.borrow()) return reason;
  if (auto reason = s.stop.borrow()) return reason;
  return std::nullopt;
}

asio::awaitable<void> pause_changed(RemoteSession& s) {
  const bool local = s.context.controls->local_paused->load();
  const bool remote = s.context.controls->remote_paused->load();
  if (local == s.paused_local && remote == s.paused_remote) co_return;
  s.paused_local = local;
  s.paused_remote = remote;
  set_session_streaming(s.guard, s.frames_allowed());
  s.projections.drop_held();
  if (!s.attached) co_return;
  if (!co_await s.send_projection()) {
    s.reconnect_needed = true;
    co_return;
  }
  if (s.frames_allowed()) s.request_frame();
}

asio::awaitable<void> frame_tick(RemoteSession& s) {
  const FramePacing::Gate gate{.attached = s.attached,
                               .paused_local = s.paused_local,
                               .paused_remote = s.paused_remote,
                               .stream_wanted = s.stream_wanted};
  const bool changed = s.context.frames.has_changed().value_or(false);
  if (!s.frames.should_take(gate, changed, Clock::now())) co_return;
  auto sample = current_remote_frame(s.context.frames.borrow_and_update());
  if (!sample || !s.frames.should_send(sample->revision)) co_return;
  // At most one frame in flight: the session waits for the encoding and the send.
  auto encode = [taken = std::move(*sample)] { return encode_remote_frame(taken); };
  auto job = s.context.runtime->spawn_blocking(std::move(encode));
  auto encoded = co_await job.join();
  if (!encoded || !*encoded) co_return;  // silent: a requested frame is tried again next tick
  const auto revision = (*encoded)->revision;
  const protocol::DesktopToRemote message{std::move(**encoded)};
  if (co_await s.send(message))
    s.frames.sent(Clock::now(), revision);
  else
    s.reconnect_needed = true;
}

asio::awaitable<void> relay_notice(RemoteSession& s, std::string_view text) {
  auto notice = protocol::decode_relay_transport_notice(text);
  if (!notice) co_return;  // other texts of the relay change nothing
  if (*notice == protocol::RelayTransportNotice::MobileDetached) {
    s.attached = false;
    s.projections.drop_held();
    set_session_streaming(s.guard, false);
    co_return;
  }
  s.attached = true;
  const bool local = s.context.controls->local_paused->load();
  const bool remote = s.context.controls->remote_paused->load();
  const bool frames = s.stream_wanted && !local && !remote;
  set_session_streaming(s.guard, frames);
  touch(s);
  if (!co_await s.send_projection()) {
    s.reconnect_needed = true;
    co_return;
  }
  if (frames) s.request_frame();
}

asio::awaitable<Outcome> peer_message(RemoteSession& s, const std::string& bytes) {
  const std::span<const std::uint8_t> sealed(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size());
  auto message = open_remote_message(s.cipher, sealed);
  if (!message) co_return Outcome::with("invalid_encrypted_frame");
  if (!message->validate()) {
    message->zeroize();  // dropped; the session goes on
    co_return Outcome::go_on();
  }
  touch(s);
  const bool replied = co_await handle_remote_message(s, *message);
  message->zeroize();
  if (!replied) s.reconnect_needed = true;
  co_return Outcome::go_on();
}

asio::awaitable<Outcome> socket_event(RemoteSession& s, std::optional<Incoming>& arrival) {
  if (!arrival || arrival->kind == Incoming::Kind::ended) {
    s.reconnect_needed = true;
    co_return Outcome::go_on();
  }
  if (arrival->kind == Incoming::Kind::close) {
    const auto code = arrival->close ? arrival->close->code : 0;
    if (code == 1001 || code == 1006 || code == 1012 || code == 1013) {
      s.reconnect_needed = true;
      co_return Outcome::go_on();
    }
    co_return Outcome::silently();
  }
  // Text, Binary, Ping and Pong all show that the socket is alive. Beast answers a Ping with a
  // Pong of the same payload itself.
  s.last_receive = Clock::now();
  s.transport_deadline.reset();
  if (arrival->kind == Incoming::Kind::text) co_await relay_notice(s, arrival->payload);
  if (arrival->kind == Incoming::Kind::binary) co_return co_await peer_message(s, arrival->payload);
  co_return Outcome::go_on();
}

asio::awaitable<void> keepalive(RemoteSession& s) {
  if (Clock::now() - s.last_receive >= kSilenceLimit) {
    s.reconnect_needed = true;
    co_return;
  }
  auto ping = s.socket.ping({});
  auto sent = co_await proxy::within(proxy::deadline_after(kKeepalivePingLimit), std::move(ping));
  if (!sent || !*sent) s.reconnect_needed = true;
}

asio::awaitable<void> network_changed(RemoteSession& s) {
  const auto deadline = Clock::now() + kProbeDeadline;
  if (!s.transport_deadline || deadline < *s.transport_deadline) s.transport_deadline = deadline;
  auto ping = s.socket.ping({});
  auto sent = co_await proxy::within(proxy::deadline_after(kProbePingLimit), std::move(ping));
  if (!sent || !*sent) s.reconnect_needed = true;
}

// A new socket to the same relay session; the encrypted session carries on. False: the session
// ends without a message.
asio::awaitable<bool> reconnect(RemoteSession& s) {
  s.reconnect_needed = false;
  auto reopened = co_await reopen_remote_socket(s.context, s.peer.session_id, s.group, s.stop,
                                                s.context.network, s.network_watching);
  if (reopened.network_closed) s.network_watching = false;
  if (!reopened.socket) co_return false;
  s.socket = std::move(*reopened.socket);  // the old one is dropped
  s.last_receive = Clock::now();
  s.transport_deadline.reset();
  // A failure of this send starts no re-connection: the next keepalive or send finds out.
  if (s.attached) (void)co_await s.send_projection();
  if (s.stream_wanted && !s.paused_local && !s.paused_remote) s.request_frame();
  co_return true;
}

}  // namespace

asio::awaitable<void> remote_session_loop(RemoteTaskContext context, RemotePeerInfo peer,
                                          link::DeviceChannel socket,
                                          device_link::remote::RemoteSessionCipher cipher,
                                          ReasonReceiver group, ReasonReceiver session_stop) {
  // Registered in the status and the capture demand from here to the end.
  RemoteSession s(std::move(context), std::move(peer), std::move(socket), std::move(cipher),
                  std::move(group), std::move(session_stop));
  const auto ex = co_await asio::this_coro::executor;
  auto& controls = *s.context.controls;

  auto current = s.context.projections.borrow_and_update();
  s.context.frames.mark_changed();
  s.context.network.generation.mark_unchanged();
  s.refresh_pause();
  s.projections.start(Clock::now(), std::move(current));
  if (!co_await s.send_projection()) co_return;  // nothing more is said

  s.attached = true;
  s.stream_wanted = true;
  s.request_frame();
  const auto start = Clock::now();
  Ticker frame_ticks(start, kFrameTickPeriod);
  Ticker keepalive_ticks(start + kKeepalivePeriod, kKeepalivePeriod);
  s.last_receive = start;

  Outcome outcome;
  while (outcome.kind == Outcome::Kind::go_on) {
    if (auto reason = held_end_reason(s)) {
      outcome = Outcome::with(std::move(*reason));
      break;
    }
    // Made before the flags are compared, so that no pause change falls between the two.
    auto pause_notice = controls.changed->notified();
    if (controls.local_paused->load() != s.paused_local ||
        controls.remote_paused->load() != s.paused_remote) {
      co_await pause_changed(s);
    } else {
      auto network_change = maybe(
          s.network_watching ? std::optional(network::wait_for_network_change(s.context.network))
                             : std::nullopt);
      auto projection_change = maybe(
          s.projection_watching ? std::optional(s.context.projections.changed()) : std::nullopt);
      auto which = co_await base::async::select(
          controls.wait_until_true(), s.group.changed(), s.stop.changed(),
          std::move(network_change), network::sleep_until_optional(ex, s.transport_deadline),
          std::move(projection_change), network::sleep_until_optional(ex, s.projections.deadline()),
          std::move(pause_notice), base::async::sleep_until(ex, keepalive_ticks.next()),
          s.socket.next(), base::async::sleep_until(ex, frame_ticks.next()));
      switch (which.index()) {
        case 0:
          outcome = Outcome::with("local_emergency_stop");
          break;
        case 1:
          outcome = Outcome::with(s.group.borrow().value_or("revoked_by_desktop"));
          break;
        case 2:
          outcome = Outcome::with(s.stop.borrow().value_or("peer_revoked"));
          break;
        case 3:
          if (std::get<3>(which))
            co_await network_changed(s);
          else
            s.network_watching = false;
          break;
        case 4:
          s.transport_deadline.reset();
          s.reconnect_needed = true;
          break;
        case 5:
          if (!std::get<5>(which)) {
            s.projection_watching = false;
            break;
          }
          if (s.projections.on_snapshot(s.context.projections.borrow(), s.attached, Clock::now()) ==
              ProjectionPacing::Action::send_now) {
            const bool sent = co_await s.send_projection();
            if (!sent) s.reconnect_needed = true;
          }
          break;
        case 6:
          if (s.projections.on_deadline(s.attached, Clock::now()) ==
              ProjectionPacing::Action::send_now) {
            const bool sent = co_await s.send_projection();
            if (!sent) s.reconnect_needed = true;
          } else {
            s.projections.drop_held();  // nobody to show it to
          }
          break;
        case 7:
          co_await pause_changed(s);
          break;
        case 8:
          keepalive_ticks.taken(Clock::now());
          co_await keepalive(s);
          break;
        case 9:
          outcome = co_await socket_event(s, std::get<9>(which));
          break;
        case 10:
          frame_ticks.taken(Clock::now());
          co_await frame_tick(s);
          break;
      }
    }
    if (outcome.kind == Outcome::Kind::go_on && s.reconnect_needed) {
      const bool reopened = co_await reconnect(s);
      if (!reopened) outcome = Outcome::silently();
    }
  }
  if (outcome.kind == Outcome::Kind::end_with_reason)
    co_await end_remote_session(s.socket, s.cipher, std::move(outcome.reason));
}

}  // namespace kesu::device_agent::remote
