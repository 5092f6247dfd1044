#include "device-agent/remote/pairing.h"

#include <boost/asio/this_coro.hpp>
#include <limits>
#include <utility>
#include <variant>

#include "base/async/select.h"
#include "base/base64.h"
#include "device-agent/remote/commands.h"
#include "device-agent/remote/config_edits.h"
#include "device-agent/remote/handshake.h"
#include "device-agent/remote/plugin_gate.h"
#include "device-agent/remote/session.h"
#include "device-agent/remote/session_loop.h"
#include "device-agent/remote/session_messages.h"
#include "device-agent/remote/transport.h"
#include "device-link/remote/remote.h"
#include "net/deadline.h"
#include "net/http_client.h"

namespace kesu::device_agent::remote {

records::RemoteControlConfig load_remote_config_or_default(const fs::path& profile_dir,
                                                           std::string_view device_id,
                                                           platform::keychain::Keychain& keychain) {
  if (auto config = load_remote_config(profile_dir, device_id, keychain)) return std::move(*config);
  return default_remote_config(device_id);
}

std::expected<void, std::string> write_pair_ticket(const fs::path& profile_dir,
                                                   const records::RemotePairTicket& ticket,
                                                   platform::keychain::Keychain& keychain) {
  auto sealed = records::seal_remote_pair_ticket_keychain(keychain, ticket);
  if (!sealed) return std::unexpected(sealed.error().display());
  return write_file_atomically(profile_dir / kRemoteTicketFile, *sealed, /*private_file=*/true);
}

std::expected<std::string, std::string> pair_mint_url(std::string_view endpoint,
                                                      bool allow_loopback) {
  auto url = device_link::validate_endpoint(endpoint, allow_loopback);
  if (!url) return std::unexpected(std::string("invalid_remote_endpoint"));
  const auto origin = url->origin();
  const auto scheme = url->scheme();
  std::string out = scheme == "wss" ? "https" : "http";
  out += std::string_view(origin).substr(scheme.size());
  out += kPairPath;
  return out;
}

std::expected<protocol::MintPairResponse, std::string> check_mint_reply(unsigned status,
                                                                        std::string_view body,
                                                                        std::uint64_t now_ms) {
  if (status < 200 || status > 299) return std::unexpected("status " + std::to_string(status));
  if (body.size() > protocol::MintPairResponse::kMaxBodyBytes)
    return std::unexpected(std::string("body too long"));
  auto reply = protocol::MintPairResponse::deserialize(body);
  if (!reply) return std::unexpected(std::string("reply not read: ") + reply.error().message);
  if (!valid_session_id(reply->session_id))
    return std::unexpected(std::string("invalid session id"));
  if (now_ms >= reply->expires_at_ms)
    return std::unexpected(std::string("expiry not in the future"));
  return std::move(*reply);
}

asio::awaitable<std::expected<protocol::MintPairResponse, std::string>> mint_pair_session(
    asio::any_io_executor ex, std::string url, const device_link::SecretToken& token) {
  using Result = std::expected<protocol::MintPairResponse, std::string>;
  auto parsed = base::url::Url::parse(url);
  if (!parsed || !parsed->host()) co_return Result(std::unexpect, "invalid mint URL");
  // A loopback host is never proxied; otherwise the host's proxy choice, set explicitly.
  std::shared_ptr<proxy::HttpClient> client;
  if (!proxy::is_loopback_host(*parsed->host()))
    client = proxy::http_client_with_proxy(ex, proxy::proxy_for_host(*parsed->host()));
  if (!client) client = proxy::http_client_without_proxy(ex);
  if (!client) co_return Result(std::unexpect, "no HTTP client");

  proxy::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = R"({"ttl_secs":60})";
  // One byte more than allowed is enough to refuse the body without reading on.
  request.max_response_bytes = protocol::MintPairResponse::kMaxBodyBytes;
  request.authorization = base::SecretString::from("Bearer ");
  request.authorization->append(token.expose());
  request.connect_limit = kMintConnectLimit;
  request.total_limit = kMintRequestLimit;
  auto sent = client->send(std::move(request));
  auto reply = co_await std::move(sent);
  if (!reply) co_return Result(std::unexpect, reply.error().message);
  co_return check_mint_reply(reply->status, reply->body, unix_ms_now());
}

std::optional<records::SasDecision> find_sas_decision(
    std::span<const records::SasDecision> decisions, std::string_view session_id,
    std::string_view peer_id) {
  for (auto it = decisions.rbegin(); it != decisions.rend(); ++it)
    if (it->session_id == session_id && (it->peer_id.empty() || it->peer_id == peer_id)) return *it;
  return std::nullopt;
}

std::uint64_t sas_expiry_ms(std::uint64_t now_ms) noexcept {
  constexpr std::uint64_t kWindow = 60'000;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return now_ms > kMax - kWindow ? kMax : now_ms + kWindow;
}

PendingSasGuard::~PendingSasGuard() {
  auto locked = status_->lock();
  const auto& pending = locked.status().pending_sas;
  if (pending && pending->session_id == session_id_) locked.set_pending_sas(std::nullopt);
}

void set_relay_state_unless_connected(RemoteStatusState& status, std::string_view state) {
  auto locked = status.lock();
  if (!locked.status().connected_peers.empty()) return;
  locked.status().relay_state = std::string(state);
  locked.write_remote_status();
}

namespace {

using Clock = std::chrono::steady_clock;
using base::async::select;
using link::Incoming;
using protocol::DesktopToRemote;
using protocol::RemoteToDesktop;

// One pairing from the written ticket on.
struct Pairing {
  RemoteTaskContext& context;
  PairingInputs& in;
  std::string session_id;
  std::uint64_t expires_at_ms = 0;
  std::string device_slug;
  link::DeviceChannel socket;

  void release() const { release_pair_ticket(*context.status, context.profile_dir, session_id); }
  [[nodiscard]] bool superseded() const { return in.pairing_stop.borrow().has_value(); }
  [[nodiscard]] bool stopping() const { return context.controls->stop_requested->load(); }
};

// After the key agreement: the agent's stop, then the group channel's reason.
std::optional<std::string> held_end_reason(const Pairing& p) {
  if (p.stopping()) return std::string("local_emergency_stop");
  return p.in.group.borrow();
}

// To end with a reason after the key agreement: `revoked` and a Close, then the ticket goes.
asio::awaitable<void> end_with(Pairing& p, records::RemoteSessionCipher& cipher,
                               std::string reason) {
  co_await end_remote_session(p.socket, cipher, std::move(reason));
  p.socket.drop();
  p.release();
}

// Waits for the peer's client_hello; none: the pairing has ended (everything done).
asio::awaitable<std::optional<protocol::RemoteRelayHandshake::ClientHello>> wait_for_client_hello(
    Pairing& p) {
  const auto ex = co_await asio::this_coro::executor;
  const auto now_ms = unix_ms_now();
  const auto left = p.expires_at_ms > now_ms ? std::chrono::milliseconds(p.expires_at_ms - now_ms)
                                             : std::chrono::milliseconds(0);
  const auto deadline = Clock::now() + left;
  for (;;) {
    if (p.superseded()) {
      co_await close_quietly(p.socket);
      co_return std::nullopt;
    }
    if (p.stopping() || p.in.group.borrow()) {
      p.release();
      co_await close_quietly(p.socket);
      co_return std::nullopt;
    }
    auto which = co_await select(p.context.controls->wait_until_true(), p.in.pairing_stop.changed(),
                                 p.in.group.changed(), base::async::sleep_until(ex, deadline),
                                 p.socket.next());
    switch (which.index()) {
      case 0:
      case 2:
        p.release();
        co_await close_quietly(p.socket);
        co_return std::nullopt;
      case 1:
        co_await close_quietly(p.socket);
        co_return std::nullopt;
      case 3:
        p.release();
        co_await close_quietly(p.socket);
        set_relay_state_unless_connected(*p.context.status, "ready");
        co_return std::nullopt;
      default:
        break;
    }
    auto& arrival = std::get<4>(which);
    if (socket_gone(arrival)) {
      if (!p.superseded()) p.release();
      p.socket.drop();
      co_return std::nullopt;
    }
    if (arrival->kind != Incoming::Kind::text) continue;  // Beast answers a Ping itself
    if (auto hello = acceptable_client_hello(arrival->payload)) co_return hello;
  }
}

// Waits for the peer's encrypted hello; none: the pairing has ended (everything done).
asio::awaitable<std::optional<RemoteToDesktop::Hello>> wait_for_encrypted_hello(
    Pairing& p, records::RemoteSessionCipher& cipher,
    const protocol::RemoteRelayHandshake::ClientHello& client) {
  const auto ex = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + p.in.timings.encrypted_hello;
  for (;;) {
    if (auto reason = held_end_reason(p)) {
      co_await end_with(p, cipher, std::move(*reason));
      co_return std::nullopt;
    }
    auto which = co_await select(p.context.controls->wait_until_true(), p.in.group.changed(),
                                 base::async::sleep_until(ex, deadline), p.socket.next());
    switch (which.index()) {
      case 0:
        co_await end_with(p, cipher, "local_emergency_stop");
        co_return std::nullopt;
      case 1:
        co_await end_with(p, cipher, p.in.group.borrow().value_or("revoked_by_desktop"));
        co_return std::nullopt;
      case 2:
        p.release();
        co_await close_quietly(p.socket);
        co_return std::nullopt;
      default:
        break;
    }
    auto& arrival = std::get<3>(which);
    if (socket_gone(arrival)) {
      p.socket.drop();
      p.release();
      co_return std::nullopt;
    }
    if (arrival->kind != Incoming::Kind::binary) continue;
    bool unusable = false;
    auto outcome = check_encrypted_hello(cipher, arrival->payload, client, unusable);
    base::secure_wipe(arrival->payload.data(), arrival->payload.size());
    if (outcome.hello) co_return std::move(outcome.hello);
    if (outcome.reason) {
      co_await end_with(p, cipher, std::move(*outcome.reason));
    } else {
      p.release();
      co_await close_quietly(p.socket);
    }
    co_return std::nullopt;
  }
}

// The gate at the start, after the hello and on each poll tick: plugin, switch and epoch.
std::optional<std::string> gate_refusal(const GateRead& gate, std::uint64_t start_epoch,
                                        bool distinguish) {
  const auto& config = gate.config;  // the newest read: `gate` is read again after the hello
  if (!gate.plugin) return std::string(distinguish ? "plugin_uninstalled" : "revoked_by_desktop");
  if (!config.enabled) return std::string(distinguish ? "remote_disabled" : "revoked_by_desktop");
  if (config.revocation_epoch != start_epoch) return std::string("revoked_by_desktop");
  return std::nullopt;
}

asio::awaitable<bool> send_ready(Pairing& p, records::RemoteSessionCipher& cipher,
                                 const std::string& peer_id, records::PeerTier tier,
                                 std::optional<base::SecretString> token) {
  DesktopToRemote ready{DesktopToRemote::Ready{.device_slug = p.device_slug,
                                               .peer_id = peer_id,
                                               .tier = tier,
                                               .paired_token = std::move(token),
                                               .device_id = p.context.device_id}};
  auto sent = co_await send_remote_message(ready, cipher, p.socket, kRemoteSendLimit);
  ready.zeroize();
  co_return sent.has_value();
}

// A new peer's token, record and `ready`; false: the pairing has ended.
asio::awaitable<bool> admit_new_peer(Pairing& p, records::RemoteSessionCipher& cipher,
                                     const RemoteToDesktop::Hello& hello, records::PeerTier tier) {
  auto token = records::generate_paired_token();
  if (!token) {
    co_await end_with(p, cipher, "entropy_unavailable");
    co_return false;
  }
  auto* keychain = p.context.keychain.get();
  // A named lambda: g++ 12 mishandles one made inside a co_await expression.
  auto record = [profile = p.context.profile_dir, device = p.context.device_id, keychain,
                 peer_id = hello.peer_id, label = hello.peer_label, token_copy = token->clone(),
                 tier, session = p.session_id] {
    return blocking::record_paired_peer(profile, device, *keychain,
                                        {.peer_id = peer_id,
                                         .label = label,
                                         .paired_token = token_copy.view(),
                                         .tier = tier,
                                         .session_id = session});
  };
  (void)co_await locked_edit(*p.context.runtime, std::move(record));
  if (!co_await send_ready(p, cipher, hello.peer_id, tier, std::move(*token))) {
    p.release();
    co_return false;
  }
  co_return true;
}

// The short-code confirmation of a new peer: the approved tier once `ready` has gone, else none.
asio::awaitable<std::optional<records::PeerTier>> confirm_new_peer(
    Pairing& p, records::RemoteSessionCipher& cipher, const RemoteToDesktop::Hello& hello,
    const std::string& short_code) {
  const PendingSasGuard guard(p.context.status, p.session_id);
  p.context.status->lock().set_pending_sas(
      records::PendingSasRequest{.session_id = p.session_id,
                                 .peer_id = hello.peer_id,
                                 .peer_label = hello.peer_label,
                                 .sas_code = short_code,
                                 .expires_at_ms = sas_expiry_ms(unix_ms_now())});
  const DesktopToRemote required{
      DesktopToRemote::SasRequired{.sas_code = short_code, .device_slug = p.device_slug}};
  if (!co_await send_remote_message(required, cipher, p.socket, kRemoteSendLimit)) {
    p.release();
    co_return std::nullopt;
  }
  const auto ex = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + p.in.timings.confirmation;
  auto next_tick = Clock::now();
  for (;;) {
    if (auto reason = held_end_reason(p)) {
      co_await end_with(p, cipher, std::move(*reason));
      co_return std::nullopt;
    }
    auto which = co_await select(p.context.controls->wait_until_true(), p.in.group.changed(),
                                 base::async::sleep_until(ex, deadline),
                                 base::async::sleep_until(ex, next_tick), p.socket.next());
    switch (which.index()) {
      case 0:
        co_await end_with(p, cipher, "local_emergency_stop");
        co_return std::nullopt;
      case 1:
        co_await end_with(p, cipher, p.in.group.borrow().value_or("revoked_by_desktop"));
        co_return std::nullopt;
      case 2:
        co_await end_with(p, cipher, "sas_timeout");
        co_return std::nullopt;
      case 4: {
        auto& arrival = std::get<4>(which);
        if (socket_gone(arrival)) {
          p.socket.drop();
          p.release();
          co_return std::nullopt;
        }
        continue;  // messages of the peer are not read while the user decides
      }
      default:
        break;
    }
    next_tick = std::max(next_tick + kSasPollPeriod, Clock::now());
    // The poll tick: the gate (plugin, switch, epoch), then the decision.
    const auto gate = co_await read_gate(p.context);
    if (auto refusal = gate_refusal(gate, p.in.start_epoch, true)) {
      co_await end_with(p, cipher, std::move(*refusal));
      co_return std::nullopt;
    }
    auto decision = find_sas_decision(gate.config.sas_decisions, p.session_id, hello.peer_id);
    if (!decision) continue;
    if (decision->action == records::SasAction::Reject) {
      auto* keychain = p.context.keychain.get();
      auto forget = [profile = p.context.profile_dir, device = p.context.device_id, keychain,
                     session = p.session_id] {
        return blocking::remove_sas_decision(profile, device, *keychain, session);
      };
      (void)co_await locked_edit(*p.context.runtime, std::move(forget));
      co_await end_with(p, cipher, "sas_rejected");
      co_return std::nullopt;
    }
    if (!co_await admit_new_peer(p, cipher, hello, decision->tier)) co_return std::nullopt;
    co_return decision->tier;
  }
}

}  // namespace

asio::awaitable<void> remote_pairing_task(RemoteTaskContext context, PairingInputs inputs) {
  auto& status = *context.status;
  auto stop_or_told = [&] {
    return context.controls->stop_requested->load() || inputs.pairing_stop.borrow() ||
           inputs.group.borrow();
  };
  if (stop_or_told()) co_return;
  auto keys = records::RemoteEphemeralKeypair::generate();
  if (!keys) co_return;
  auto psk = records::RemotePsk::generate();
  if (!psk) co_return;

  // The mint.
  auto minted = std::expected<protocol::MintPairResponse, std::string>(std::unexpect);
  if (auto url = pair_mint_url(context.endpoint, context.allow_loopback_development)) {
    const auto ex = co_await asio::this_coro::executor;
    auto request = mint_pair_session(ex, std::move(*url), *context.token);
    minted = co_await std::move(request);
  }
  if (!minted) {
    if (!inputs.pairing_stop.borrow()) set_relay_state_unless_connected(status, "pair_mint_failed");
    co_return;
  }

  // The gate and the slug.
  auto gate = co_await read_gate(context);
  if (gate_refusal(gate, inputs.start_epoch, false) || stop_or_told()) co_return;
  const auto& config = gate.config;  // the newest read: `gate` is read again after the hello
  std::string slug = config.device_slug;
  if (!records::validate_device_slug(slug)) {
    auto fallback = records::default_device_slug(context.device_id);
    if (!fallback) co_return;
    slug = std::move(*fallback);
  }

  // The fragment and the ticket.
  const auto now_ms = unix_ms_now();
  const auto expiry_s = std::max(minted->expires_at_ms / 1000, now_ms / 1000 + 1);
  auto fragment = records::format_pair_url_fragment(
      minted->session_id, slug, base::base64::encode_url(keys->public_key()), *psk, expiry_s);
  if (!fragment) co_return;
  records::RemotePairTicket ticket{.session_id = minted->session_id,
                                   .pair_url_fragment = std::move(*fragment),
                                   .device_slug = slug,
                                   .expires_at_ms = minted->expires_at_ms,
                                   .created_at_ms = now_ms,
                                   .revocation_epoch = config.revocation_epoch};
  if (inputs.pairing_stop.borrow() || inputs.group.borrow()) co_return;
  if (!write_pair_ticket(context.profile_dir, ticket, *context.keychain)) co_return;
  ticket.pair_url_fragment.clear();
  status.lock().ticket_session() = minted->session_id;

  // The rendezvous.
  Pairing p{.context = context,
            .in = inputs,
            .session_id = minted->session_id,
            .expires_at_ms = minted->expires_at_ms,
            .device_slug = slug,
            .socket = {}};
  auto url = remote_ws_url(context.endpoint, context.allow_loopback_development, p.session_id);
  if (!url) {
    p.release();
    co_return;
  }
  auto opened = co_await open_remote_socket(*context.runtime, std::move(*url), *context.token,
                                            kRendezvousConnectLimit);
  if (!opened) {
    if (!p.superseded()) {
      p.release();
      set_relay_state_unless_connected(status, "relay_connect_failed");
    }
    co_return;
  }
  p.socket = std::move(*opened);
  set_relay_state_unless_connected(status, "waiting_for_peer");

  auto client = co_await wait_for_client_hello(p);
  if (!client) co_return;

  // The key agreement; the pre-shared key is wiped the moment the keys exist.
  auto derived = std::move(*keys).derive_session_b64(
      client->peer_pubkey_b64, *psk,
      std::vector<std::uint8_t>(p.session_id.begin(), p.session_id.end()),
      records::RemoteRole::Desktop);
  psk->wipe();
  if (!derived) {
    p.release();
    co_await close_quietly(p.socket);
    co_return;
  }
  auto& cipher = derived->cipher;

  auto hello = co_await wait_for_encrypted_hello(p, cipher, *client);
  if (!hello) co_return;

  // Known peer or new peer.
  gate = co_await read_gate(context);
  if (gate_refusal(gate, inputs.start_epoch, false)) {
    co_await end_with(p, cipher, "revoked_by_desktop");
    co_return;
  }
  std::optional<records::PairedPeerRecord> known;
  if (hello->paired_token)
    known = config.find_verified_peer(hello->peer_id, hello->paired_token->view());
  records::PeerTier tier = config.default_tier;
  if (known) {
    tier = known->tier;
    // Refreshed under the configuration lock, from the file as it stands; a failure is ignored.
    auto* keychain = context.keychain.get();
    auto refresh = [profile = context.profile_dir, device = context.device_id, keychain,
                    peer_id = hello->peer_id, label = hello->peer_label] {
      return blocking::refresh_paired_peer(profile, device, *keychain, peer_id, label);
    };
    (void)co_await locked_edit(*context.runtime, std::move(refresh));
    if (!co_await send_ready(p, cipher, hello->peer_id, tier, std::nullopt)) {
      p.release();
      co_return;
    }
  } else if (!config.require_sas_for_new_peer) {
    if (!co_await admit_new_peer(p, cipher, *hello, tier)) co_return;
  } else {
    auto approved = co_await confirm_new_peer(p, cipher, *hello, derived->short_code);
    if (!approved) co_return;
    tier = *approved;
  }
  if (hello->paired_token) hello->paired_token->clear();

  // The hand-over.
  p.release();
  {
    std::lock_guard lock(inputs.peer_id->mutex);
    inputs.peer_id->peer_id = hello->peer_id;
  }
  inputs.paired->store(true);
  // Named first: a braced temporary inside a co_await expression is destroyed twice by g++ 12.
  RemotePeerInfo info{.session_id = p.session_id,
                      .peer_id = hello->peer_id,
                      .peer_label = hello->peer_label,
                      .tier = tier};
  co_await remote_session_loop(std::move(context), std::move(info), std::move(p.socket),
                               std::move(cipher), std::move(inputs.group),
                               std::move(inputs.session_stop));
}

}  // namespace kesu::device_agent::remote
