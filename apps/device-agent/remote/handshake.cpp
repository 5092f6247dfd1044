#include "device-agent/remote/handshake.h"

#include <span>
#include <utility>
#include <variant>

#include "base/text.h"
#include "device-agent/remote/pairing.h"
#include "device-agent/remote/plugin_gate.h"
#include "device-agent/remote/session_messages.h"
#include "net/deadline.h"

namespace kesu::device_agent::remote {

using link::Incoming;
using protocol::RemoteToDesktop;

// A Close from the peer, the end of the stream or a read error.
bool socket_gone(const std::optional<Incoming>& arrival) {
  return !arrival || arrival->kind == Incoming::Kind::close ||
         arrival->kind == Incoming::Kind::ended;
}

// A Close frame without payload within 35 ms, then the socket goes.
asio::awaitable<void> close_quietly(link::DeviceChannel& socket) {
  if (!socket.is_open()) co_return;
  auto close = socket.close();
  (void)co_await proxy::within(proxy::deadline_after(kRemoteClosingSendLimit), std::move(close));
  socket.drop();
}

std::optional<protocol::RemoteRelayHandshake::ClientHello> acceptable_client_hello(
    std::string_view text) {
  auto decoded = protocol::decode_remote_relay_handshake(text);
  if (!decoded) return std::nullopt;
  auto* hello = std::get_if<protocol::RemoteRelayHandshake::ClientHello>(&decoded->kind);
  if (!hello || !records::decode_p256_public_key(hello->peer_pubkey_b64) ||
      hello->peer_id.empty() ||
      base::text::trim(hello->peer_label).empty())  // blank in any script (U+3000, U+00A0, ...)
    return std::nullopt;
  // The paired token is dropped unread: it only counts inside the encrypted channel.
  return protocol::RemoteRelayHandshake::ClientHello{.peer_pubkey_b64 = hello->peer_pubkey_b64,
                                                     .peer_id = hello->peer_id,
                                                     .peer_label = hello->peer_label,
                                                     .paired_token = std::nullopt};
}

HelloOutcome check_encrypted_hello(records::RemoteSessionCipher& cipher, const std::string& bytes,
                                   const protocol::RemoteRelayHandshake::ClientHello& client,
                                   bool& unusable) {
  const std::span<const std::uint8_t> sealed(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size());
  auto message = open_remote_message(cipher, sealed);
  if (!message || !message->validate()) {
    if (message) message->zeroize();
    unusable = true;
    return {};
  }
  auto* hello = std::get_if<RemoteToDesktop::Hello>(&message->kind);
  if (!hello) {
    message->zeroize();
    return {.hello = std::nullopt, .reason = "expected_hello"};
  }
  if (hello->peer_id != client.peer_id || hello->peer_pubkey_b64 != client.peer_pubkey_b64) {
    message->zeroize();
    return {.hello = std::nullopt, .reason = "handshake_mismatch"};
  }
  HelloOutcome out;
  out.hello.emplace(RemoteToDesktop::Hello{.peer_id = hello->peer_id,
                                           .peer_label = hello->peer_label,
                                           .peer_pubkey_b64 = hello->peer_pubkey_b64,
                                           .paired_token = std::nullopt});
  if (hello->paired_token) out.hello->paired_token = hello->paired_token->clone();
  message->zeroize();
  return out;
}

// The configuration is unsealed from disk on every call.
asio::awaitable<GateRead> read_gate(const RemoteTaskContext& context) {
  auto read = [plugins = context.plugins_dir, profile = context.profile_dir,
               device = context.device_id, keychain = context.keychain] {
    GateRead out;
    out.plugin = remote_plugin_enabled(plugins);
    out.config = load_remote_config_or_default(profile, device, *keychain);
    return out;
  };
  auto job = context.runtime->spawn_blocking(std::move(read));
  auto joined = co_await job.join();
  if (!joined)
    co_return GateRead{.plugin = false, .config = default_remote_config(context.device_id)};
  co_return std::move(*joined);
}

}  // namespace kesu::device_agent::remote
