// Messages inside an encrypted remote session: each DesktopToRemote is written as compact JSON,
// sealed as one remote frame by the session's cipher (which numbers it) and sent as one binary
// WebSocket message within a time limit; each binary message of the peer opens to one
// RemoteToDesktop. Every plaintext is wiped when released, sent or not, opened or not.
//
//   auto sent = co_await send_remote_message(message, cipher, socket, kRemoteSendLimit);
//   if (!sent) reconnect();                 // "remote_encrypt_failed", "remote_ws_send_failed"
//   auto incoming = open_remote_message(cipher, bytes);
//   if (!incoming) end_session("invalid_encrypted_frame");
//
// The socket is a link::DeviceChannel, which takes the sealed bytes over
// (write_binary(std::vector<std::uint8_t>)), or anything with the WebSocket connection's
// write(text, binary), such as proxy::WsConnection. Messages of one session are sent one after
// another by its task, so their sequence numbers follow the send order. The message must live
// until the send has ended: await it in the statement that names it.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/runtime.h"
#include "device-link/protocol/remote_messages.h"
#include "device-link/remote/remote.h"
#include "net/deadline.h"

namespace kesu::device_agent::remote {

namespace asio = base::async::asio;
using namespace std::chrono_literals;

inline constexpr auto kRemoteSendLimit = 8s;           // every message of a running session
inline constexpr auto kRemoteClosingSendLimit = 35ms;  // the last message of an ending session

// A connection that sends one whole message: its awaited result tests true on success.
template <class S>
concept TakesSealedBytes = requires(S& socket, std::vector<std::uint8_t> bytes) {
  {socket.write_binary(std::move(bytes))};
};
template <class S>
concept RemoteSocket = TakesSealedBytes<S> || requires(S& socket, std::string_view bytes) {
  {socket.write(bytes, true)};
};

// Serialises and seals one message, consuming the cipher's next send sequence;
// "remote_encrypt_failed" when sealing fails (or the message holds text that is not UTF-8).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> seal_remote_message(
    const device_link::protocol::DesktopToRemote& message,
    device_link::remote::RemoteSessionCipher& cipher);

template <RemoteSocket Socket>
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> send_remote_message(
    const device_link::protocol::DesktopToRemote& message,
    device_link::remote::RemoteSessionCipher& cipher, Socket& socket,
    std::chrono::nanoseconds limit) {
  auto sealed = seal_remote_message(message, cipher);
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  const auto deadline = proxy::deadline_after(limit);
  bool ok = false;
  if constexpr (TakesSealedBytes<Socket>) {
    auto write = socket.write_binary(std::move(*sealed));
    auto sent = co_await proxy::within(deadline, std::move(write));
    ok = sent && *sent;
  } else {
    const std::string_view bytes(reinterpret_cast<const char*>(sealed->data()), sealed->size());
    auto write = socket.write(bytes, true);
    auto sent = co_await proxy::within(deadline, std::move(write));
    ok = sent && *sent;
  }
  if (!ok) co_return std::unexpected(std::string("remote_ws_send_failed"));
  co_return std::expected<void, std::string>{};
}

// Opens one binary message of the peer: the cipher's error, or InvalidPayload ("invalid remote
// wire message payload") when the plaintext is not one RemoteToDesktop followed by nothing but
// white space.
[[nodiscard]] std::expected<device_link::protocol::RemoteToDesktop,
                            device_link::remote::RemoteError>
open_remote_message(device_link::remote::RemoteSessionCipher& cipher,
                    std::span<const std::uint8_t> bytes);

}  // namespace kesu::device_agent::remote
