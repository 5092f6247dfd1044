#include "device-agent/remote/reconnect.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/optional_branch.h"
#include "base/async/select.h"
#include "base/base64.h"
#include "device-agent/remote/config_edits.h"
#include "device-agent/remote/handshake.h"
#include "device-agent/remote/session.h"
#include "device-agent/remote/session_loop.h"
#include "device-agent/remote/session_messages.h"
#include "device-agent/remote/transport.h"
#include "device-link/remote/remote_validators.h"
#include "net/deadline.h"

namespace kesu::device_agent::remote {
namespace {

using Clock = std::chrono::steady_clock;
using base::async::maybe;
using base::async::select;
using link::Incoming;
using protocol::DesktopToRemote;
using protocol::RemoteRelayHandshake;
using protocol::RemoteToDesktop;

struct Reconnect {
  RemoteTaskContext& context;
  ReconnectInputs& in;
  link::DeviceChannel socket;

  [[nodiscard]] const RemoteReconnectRequest& request() const { return in.request; }
  [[nodiscard]] bool stopping() const { return context.controls->stop_requested->load(); }
  [[nodiscard]] bool told_to_end() const {
    return stopping() || in.group.borrow().has_value() || in.session_stop.borrow().has_value();
  }
};

// Whether the gate lets this reconnect go on: plugin, switch, epoch and the peer still paired.
bool gate_open(const GateRead& gate, const Reconnect& r) {
  const auto& config = gate.config;
  if (!gate.plugin || !config.enabled || config.revocation_epoch != r.in.start_epoch) return false;
  return std::ranges::any_of(config.paired_peers, [&](const records::PairedPeerRecord& peer) {
    return peer.peer_id == r.request().peer_id;
  });
}

// The connect stage: attempts with back-off until the socket opens, the refusal is final, the
// deadline passes or the task is told to end. A network change starts the delays over.
asio::awaitable<bool> connect(Reconnect& r, const std::string& url) {
  const auto ex = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + r.in.timings.connect_total;
  bool network_watching = true;
  std::uint32_t attempt = 0;
  for (;;) {
    if (r.told_to_end() || Clock::now() >= deadline) co_return false;
    // A change from now on, during the attempt too, starts the delays over.
    if (network_watching) r.context.network.generation.mark_unchanged();
    const auto limit =
        std::min<Clock::duration>(deadline - Clock::now(), r.in.timings.attempt_limit);
    auto opened = co_await open_remote_socket(*r.context.runtime, url, *r.context.token, limit);
    if (opened) {
      r.socket = std::move(*opened);
      co_return true;
    }
    if (is_final_ws_refusal(opened.error())) co_return false;
    const auto until =
        std::min(Clock::now() + kReconnectBackoff[std::min<std::size_t>(attempt, 3)], deadline);
    ++attempt;
    for (bool waiting = true; waiting;) {
      auto change = maybe(network_watching
                              ? std::optional(network::wait_for_network_change(r.context.network))
                              : std::nullopt);
      auto waited = co_await select(r.context.controls->wait_until_true(), r.in.group.changed(),
                                    std::move(change), base::async::sleep_until(ex, until));
      switch (waited.index()) {
        case 0:
        case 1:
          co_return false;
        case 2:
          if (std::get<2>(waited)) {
            attempt = 0;
            waiting = false;
          } else {
            network_watching = false;  // the watch closed: changes are no longer seen
          }
          break;
        default:
          waiting = false;
          break;
      }
    }
  }
}

// Waits for the client_hello of the requested peer; none: the task ends (the socket is done).
asio::awaitable<std::optional<RemoteRelayHandshake::ClientHello>> wait_for_client_hello(
    Reconnect& r) {
  const auto ex = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + r.in.timings.client_hello;
  for (;;) {
    if (r.told_to_end()) {
      co_await close_quietly(r.socket);
      co_return std::nullopt;
    }
    auto which = co_await select(r.context.controls->wait_until_true(), r.in.group.changed(),
                                 r.in.session_stop.changed(),
                                 base::async::sleep_until(ex, deadline), r.socket.next());
    if (which.index() < 4) {
      co_await close_quietly(r.socket);
      co_return std::nullopt;
    }
    auto& arrival = std::get<4>(which);
    if (socket_gone(arrival)) {
      r.socket.drop();
      co_return std::nullopt;
    }
    if (arrival->kind != Incoming::Kind::text) continue;  // Beast answers a Ping itself
    auto hello = acceptable_client_hello(arrival->payload);
    if (hello && hello->peer_id == r.request().peer_id) co_return hello;
  }
}

// Ends the session with `revoked` {reason} and a Close.
asio::awaitable<void> end_with(Reconnect& r, records::RemoteSessionCipher& cipher,
                               std::string reason) {
  co_await end_remote_session(r.socket, cipher, std::move(reason));
  r.socket.drop();
}

// Waits for the encrypted hello and verifies the paired token against the configuration read
// after the client_hello; the verified record, or none: the task ends (the socket is done).
asio::awaitable<std::optional<std::pair<RemoteToDesktop::Hello, records::PairedPeerRecord>>>
wait_for_verified_hello(Reconnect& r, records::RemoteSessionCipher& cipher,
                        const RemoteRelayHandshake::ClientHello& client,
                        const records::RemoteControlConfig& config) {
  const auto ex = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + r.in.timings.encrypted_hello;
  for (;;) {
    // The same reasons as a change during the wait: a locally stopped peer is told so.
    if (r.stopping()) {
      co_await end_with(r, cipher, "local_emergency_stop");
      co_return std::nullopt;
    }
    if (auto reason = r.in.group.borrow()) {
      co_await end_with(r, cipher, std::move(*reason));
      co_return std::nullopt;
    }
    auto which = co_await select(r.context.controls->wait_until_true(), r.in.group.changed(),
                                 base::async::sleep_until(ex, deadline), r.socket.next());
    switch (which.index()) {
      case 0:
        co_await end_with(r, cipher, "local_emergency_stop");
        co_return std::nullopt;
      case 1:
        co_await end_with(r, cipher, r.in.group.borrow().value_or("revoked_by_desktop"));
        co_return std::nullopt;
      case 2:
        co_await close_quietly(r.socket);
        co_return std::nullopt;
      default:
        break;
    }
    auto& arrival = std::get<3>(which);
    if (socket_gone(arrival)) {
      r.socket.drop();
      co_return std::nullopt;
    }
    if (arrival->kind != Incoming::Kind::binary) continue;
    bool unusable = false;
    auto outcome = check_encrypted_hello(cipher, arrival->payload, client, unusable);
    base::secure_wipe(arrival->payload.data(), arrival->payload.size());
    if (unusable) {
      co_await close_quietly(r.socket);
      co_return std::nullopt;
    }
    if (outcome.reason) {
      co_await end_with(r, cipher, std::move(*outcome.reason));
      co_return std::nullopt;
    }
    auto& hello = *outcome.hello;
    std::optional<records::PairedPeerRecord> verified;
    if (hello.paired_token) {
      verified = config.find_verified_peer(hello.peer_id, hello.paired_token->view());
      hello.paired_token->clear();
      hello.paired_token.reset();
    }
    if (!verified) {
      co_await end_with(r, cipher, "paired_token_invalid");
      co_return std::nullopt;
    }
    co_return std::pair(std::move(hello), std::move(*verified));
  }
}

}  // namespace

asio::awaitable<void> remote_reconnect_task(RemoteTaskContext context, ReconnectInputs inputs) {
  Reconnect r{.context = context, .in = inputs, .socket = {}};
  const auto& request = inputs.request;
  if (r.told_to_end()) co_return;
  if (!device_link::validate_remote_reconnect_request(request.session_id, request.peer_id,
                                                      request.reconnect_nonce))
    co_return;
  if (!gate_open(co_await read_gate(context), r)) co_return;
  auto keys = records::RemoteEphemeralKeypair::generate();
  if (!keys) co_return;
  auto url =
      remote_ws_url(context.endpoint, context.allow_loopback_development, request.session_id);
  if (!url) co_return;

  if (!co_await connect(r, *url)) co_return;

  // The desktop speaks first: the peer learns its key only here.
  auto server_hello = protocol::encode_remote_relay_handshake(
      {RemoteRelayHandshake::ServerHello{base::base64::encode_url(keys->public_key())}});
  if (!server_hello) co_return;
  {
    auto write = r.socket.write_text(std::string(server_hello->view()));
    auto sent = co_await proxy::within(proxy::deadline_after(kRemoteSendLimit), std::move(write));
    if (!sent || !*sent) co_return;
  }

  auto client = co_await wait_for_client_hello(r);
  if (!client) co_return;

  // The gate again: the shell may have changed the configuration meanwhile.
  const auto gate = co_await read_gate(context);
  if (!gate_open(gate, r)) {
    co_await close_quietly(r.socket);
    co_return;
  }
  const auto& config = gate.config;
  const auto record = std::ranges::find_if(
      config.paired_peers, [&](const auto& peer) { return peer.peer_id == request.peer_id; });
  auto psk = records::derive_reconnect_psk(record->paired_token_sha256, request.session_id,
                                           request.reconnect_nonce);
  if (!psk) {
    co_await close_quietly(r.socket);
    co_return;
  }
  auto derived = std::move(*keys).derive_session_b64(
      client->peer_pubkey_b64, *psk,
      std::vector<std::uint8_t>(request.session_id.begin(), request.session_id.end()),
      records::RemoteRole::Desktop);
  psk->wipe();
  if (!derived) {
    co_await close_quietly(r.socket);
    co_return;
  }
  auto& cipher = derived->cipher;

  auto verified = co_await wait_for_verified_hello(r, cipher, *client, config);
  if (!verified) co_return;
  auto& [hello, peer] = *verified;

  // Refreshed under the configuration lock, from the file as it stands; a failure is ignored.
  auto* keychain = context.keychain.get();
  auto refresh = [profile = context.profile_dir, device = context.device_id, keychain,
                  peer_id = hello.peer_id, label = hello.peer_label] {
    return blocking::refresh_paired_peer(profile, device, *keychain, peer_id, label);
  };
  (void)co_await locked_edit(*context.runtime, std::move(refresh));

  const DesktopToRemote ready{DesktopToRemote::Ready{.device_slug = config.device_slug,
                                                     .peer_id = hello.peer_id,
                                                     .tier = peer.tier,
                                                     .paired_token = std::nullopt,
                                                     .device_id = context.device_id}};
  if (!co_await send_remote_message(ready, cipher, r.socket, kRemoteSendLimit)) co_return;

  {
    std::lock_guard lock(inputs.peer_id->mutex);
    inputs.peer_id->peer_id = hello.peer_id;
  }
  // Named first: a braced temporary inside a co_await expression is destroyed twice by g++ 12.
  RemotePeerInfo info{.session_id = request.session_id,
                      .peer_id = hello.peer_id,
                      .peer_label = hello.peer_label,
                      .tier = peer.tier};
  co_await remote_session_loop(std::move(context), std::move(info), std::move(r.socket),
                               std::move(cipher), std::move(inputs.group),
                               std::move(inputs.session_stop));
}

}  // namespace kesu::device_agent::remote
