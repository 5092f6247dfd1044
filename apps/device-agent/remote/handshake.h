// The rendezvous rules pairing and reconnection share: when a socket counts as gone, how a
// socket is closed without a word, which client_hello is acceptable, how the peer's first
// encrypted message is checked against its client_hello, and the gate (plugin and configuration)
// read on the blocking pool.
//
//   auto hello = acceptable_client_hello(text);            // none: ignored
//   auto outcome = check_encrypted_hello(cipher, bytes, *hello, unusable);
//   if (outcome.reason) co_await end_remote_session(socket, cipher, *outcome.reason);
//   if (unusable) co_await close_quietly(socket);
//   auto gate = co_await read_gate(context);                // gate.plugin, gate.config
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/async/runtime.h"
#include "device-agent/link/device_channel.h"
#include "device-agent/remote/task_context.h"
#include "device-link/protocol/remote_messages.h"
#include "device-link/remote/remote.h"
#include "device-link/remote/remote_records.h"

namespace kesu::device_agent::remote {

namespace asio = base::async::asio;

// A Close from the peer, the end of the stream or a read error.
[[nodiscard]] bool socket_gone(const std::optional<link::Incoming>& arrival);

// A Close frame without payload within 35 ms, then the socket goes.
[[nodiscard]] asio::awaitable<void> close_quietly(link::DeviceChannel& socket);

// A client_hello with a P-256 key, a peer id and a label that is not only white space; its
// paired token is dropped unread. None for any other text.
[[nodiscard]] std::optional<protocol::RemoteRelayHandshake::ClientHello> acceptable_client_hello(
    std::string_view text);

// How the first encrypted message compared with the client_hello.
struct HelloOutcome {
  std::optional<protocol::RemoteToDesktop::Hello> hello;  // accepted
  std::optional<std::string>
      reason;  // end with this reason: "expected_hello", "handshake_mismatch"
};

// Opens one Binary message: `unusable` when it cannot be opened or is invalid (neither field is
// set then); the plaintext is wiped.
[[nodiscard]] HelloOutcome check_encrypted_hello(
    device_link::remote::RemoteSessionCipher& cipher, const std::string& bytes,
    const protocol::RemoteRelayHandshake::ClientHello& client, bool& unusable);

// What the gate looks at: the plugin and the configuration as it stands.
struct GateRead {
  bool plugin = false;
  records::RemoteControlConfig config;
};

// Read on the blocking pool. A job that could not run reads as a missing plugin with the default
// configuration.
[[nodiscard]] asio::awaitable<GateRead> read_gate(const RemoteTaskContext& context);

}  // namespace kesu::device_agent::remote
