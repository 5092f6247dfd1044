// A paired mobile peer coming back without the user (remote_reconnect_task). The service announces
// the peer with a new rendezvous session and a nonce; the agent opens the session's socket,
// retrying with back-off for at most 20 s, sends its public key first (server_hello), takes the
// peer's client_hello, agrees the session keys under a pre-shared key derived from the stored
// digest of the peer's paired token, the session id and the nonce, checks the paired token itself
// inside the encrypted channel, refreshes the peer's record (label, last seen), sends `ready` and
// hands the socket to the session loop. No short code, no ticket, no status of its own.
//
//   auto [stop_tx, stop_rx] = reason_channel();
//   auto task = runtime.spawn(remote_reconnect_task(std::move(context), {
//       .request = request, .group = group_rx, .session_stop = stop_rx,
//       .peer_id = cell, .start_epoch = config.revocation_epoch}));
//
// Every failure ends the task quietly (at most a Close, or `revoked` with a reason once the keys
// exist); the supervisor notices that the task has ended. It may be cancelled at any wait.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/async/runtime.h"
#include "device-agent/remote/pairing.h"
#include "device-agent/remote/task_context.h"

namespace kesu::device_agent::remote {

namespace asio = base::async::asio;
using namespace std::chrono_literals;

// The service's request to bring a paired peer back on a new rendezvous session.
struct RemoteReconnectRequest {
  std::string session_id;
  std::string peer_id;
  std::string reconnect_nonce;
  bool operator==(const RemoteReconnectRequest&) const = default;
};

// The delays after failed connect attempts: entry min(attempts so far, 3).
inline constexpr std::array<std::chrono::milliseconds, 4> kReconnectBackoff = {250ms, 750ms, 1500ms,
                                                                               3000ms};

// The waits a test shortens.
struct ReconnectTimings {
  std::chrono::milliseconds connect_total{20'000};  // every attempt and delay together
  std::chrono::milliseconds attempt_limit{10'000};  // one attempt
  std::chrono::milliseconds client_hello{20'000};   // after the server_hello
  std::chrono::milliseconds encrypted_hello{10'000};
};

struct ReconnectInputs {
  RemoteReconnectRequest request;
  ReasonReceiver group;         // remote control stops as a whole
  ReasonReceiver session_stop;  // this session's own end ("superseded_by_reconnect", ...)
  std::shared_ptr<PeerIdCell> peer_id = std::make_shared<PeerIdCell>();  // holds the request's
  std::uint64_t start_epoch = 0;  // the configuration's revocation epoch when the task started
  ReconnectTimings timings = {};
};

[[nodiscard]] asio::awaitable<void> remote_reconnect_task(RemoteTaskContext context,
                                                          ReconnectInputs inputs);

}  // namespace kesu::device_agent::remote
