// Pairing a new mobile peer with this device (remote_pairing_task). The task mints a pairing
// session at the service, writes the sealed pair ticket whose fragment the desktop shell shows as
// a code, meets the peer on the session's rendezvous socket, agrees the session keys and the
// six-digit short code with it, asks the user to confirm the code through the sealed
// configuration, issues a paired token to a new peer, records the peer and hands the keyed socket
// to the session loop. A known peer presenting its token gets `ready` at once.
//
//   auto [pair_stop_tx, pair_stop_rx] = reason_channel();
//   auto task = runtime.spawn(remote_pairing_task(std::move(context), {.pairing_stop = ...,
//                             .group = group_rx, .session_stop = ..., .start_epoch = epoch}));
//   if (paired->load()) move_to_sessions(task);            // the session loop runs inside it
//
// The task reports only through the status record, the ticket files, the configuration and its
// messages to the peer. It may be cancelled at any wait: the pending short code, the secrets and
// the socket are released by destructors.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/async/runtime.h"
#include "device-agent/remote/status.h"
#include "device-agent/remote/task_context.h"
#include "device-link/protocol/agent_files.h"
#include "device-link/remote/remote_records.h"

namespace kesu::device_agent::remote {

namespace asio = base::async::asio;
using namespace std::chrono_literals;

inline constexpr std::string_view kPairPath = "/v1/remote/pair";
inline constexpr auto kMintConnectLimit = 10s;
inline constexpr auto kMintRequestLimit = 15s;
inline constexpr auto kRendezvousConnectLimit = 15s;
inline constexpr auto kSasPollPeriod = 150ms;

// The waits a test shortens.
struct PairingTimings {
  std::chrono::milliseconds encrypted_hello{10'000};
  std::chrono::milliseconds confirmation{60'000};
};

// The peer id the supervisor reads once the task has handed over.
struct PeerIdCell {
  std::mutex mutex;
  std::string peer_id;
};

struct PairingInputs {
  ReasonReceiver pairing_stop;  // "superseded_pair_request": a newer pairing replaces this one
  ReasonReceiver group;         // remote control stops as a whole
  ReasonReceiver session_stop;  // handed on to the session loop
  std::shared_ptr<std::atomic<bool>> paired = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<PeerIdCell> peer_id = std::make_shared<PeerIdCell>();
  std::uint64_t start_epoch = 0;
  PairingTimings timings = {};
};

[[nodiscard]] asio::awaitable<void> remote_pairing_task(RemoteTaskContext context,
                                                        PairingInputs inputs);

// The configuration as load_remote_config gives it; the default one when the file cannot even be
// read. Never fails.
[[nodiscard]] records::RemoteControlConfig load_remote_config_or_default(
    const fs::path& profile_dir, std::string_view device_id,
    platform::keychain::Keychain& keychain);

// Seals the ticket and writes "remote-control.ticket.sealed", private; the error's text.
[[nodiscard]] std::expected<void, std::string> write_pair_ticket(
    const fs::path& profile_dir, const records::RemotePairTicket& ticket,
    platform::keychain::Keychain& keychain);

// The mint request's URL: the endpoint as validate_endpoint gives it, in its HTTP form, path
// "/v1/remote/pair", no query or fragment.
[[nodiscard]] std::expected<std::string, std::string> pair_mint_url(std::string_view endpoint,
                                                                    bool allow_loopback);

// The reply's checks: status 2xx, at most 16384 bytes, one MintPairResponse, a valid session id
// and an expiry after `now_ms`.
[[nodiscard]] std::expected<protocol::MintPairResponse, std::string> check_mint_reply(
    unsigned status, std::string_view body, std::uint64_t now_ms);

// POST {"ttl_secs":60} with the device token within the mint limits, no redirects, the proxy as
// the host's choice says; the checked reply or the failure's text (never the token).
[[nodiscard]] asio::awaitable<std::expected<protocol::MintPairResponse, std::string>>
mint_pair_session(asio::any_io_executor ex, std::string url, const device_link::SecretToken& token);

// The most recent decision of that session whose peer id is empty or `peer_id`.
[[nodiscard]] std::optional<records::SasDecision> find_sas_decision(
    std::span<const records::SasDecision> decisions, std::string_view session_id,
    std::string_view peer_id);

// The expiry of a pending short code: now + 60 s, saturating.
[[nodiscard]] std::uint64_t sas_expiry_ms(std::uint64_t now_ms) noexcept;

// While it lives the status may show this session's pending short code; when it goes, a pending
// request of this session is cleared (one of another session stays).
class PendingSasGuard {
 public:
  PendingSasGuard(std::shared_ptr<RemoteStatusState> status, std::string session_id)
      : status_(std::move(status)), session_id_(std::move(session_id)) {}
  PendingSasGuard(const PendingSasGuard&) = delete;
  PendingSasGuard& operator=(const PendingSasGuard&) = delete;
  ~PendingSasGuard();

 private:
  std::shared_ptr<RemoteStatusState> status_;
  std::string session_id_;
};

// `relay_state` becomes `state` and the status is written, unless a peer is connected.
void set_relay_state_unless_connected(RemoteStatusState& status, std::string_view state);

}  // namespace kesu::device_agent::remote
