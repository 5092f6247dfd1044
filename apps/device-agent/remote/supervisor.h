// The one long-lived task of remote control in the device agent. It decides whether remote
// control may run (plugin installed, enabled in the sealed configuration the shell writes, remote
// relay supported by the current link, no local stop), keeps the status file current, polls the
// configuration's and the plugin manifest's signatures every 150 ms, starts the pairing task when
// the shell raises its request and a reconnect task for each request of the service (at most 4
// sessions), tells sessions to stop when their peer was removed or superseded, and ends them all
// (shutdown_remote_sessions) when remote control must stop.
//
//   auto task = start_remote_control(!probe, {.runtime = &rt, .device_id = id, ...});
//   ...
//   co_await within(250ms, task->join()) or task->abort();   // the end of the run
//
// The supervisor never talks to a peer itself. Its cycle is a class of its own so that tests can
// drive it one tick at a time (RemoteSupervisor::cycle) with scripted file changes and stand-in
// tasks (SupervisorTaskStarters).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "base/async/watch.h"
#include "device-agent/remote/pairing.h"
#include "device-agent/remote/reconnect.h"
#include "device-agent/remote/state_files.h"
#include "device-agent/remote/task_context.h"

namespace kesu::device_agent::remote {

namespace asio = base::async::asio;
using namespace std::chrono_literals;

inline constexpr auto kSupervisorTick = 150ms;
inline constexpr std::size_t kMaxRemoteSessions = 4;
inline constexpr auto kShutdownGrace = 120ms;  // sessions get this long to say goodbye

// What the run loop hands to remote control.
struct RemoteControlStart {
  base::async::Runtime* runtime = nullptr;
  std::string device_id;
  std::string endpoint;
  std::shared_ptr<const device_link::SecretToken> token;
  bool allow_loopback_development = false;
  std::shared_ptr<AgentControls> controls;
  capture::CaptureDemand demand;
  network::NetworkGeneration network;
  base::async::watch::Receiver<capture::LatestCaptureState> frames;
  base::async::watch::Receiver<std::optional<protocol::RemoteProjectionSnapshot>> projections;
  base::async::Sender<protocol::ControlClientMessage> control;
  base::async::watch::Receiver<bool> relay_supported;  // of the current link
  base::async::Receiver<RemoteReconnectRequest> reconnect_requests;
};

// Spawns the supervisor; none when not enabled (a transport probe), without a data folder or key
// store, or when the profile folder cannot be made.
[[nodiscard]] std::optional<base::async::Task<void>> start_remote_control(bool enabled,
                                                                          RemoteControlStart start);

// How the supervisor starts its tasks; tests put stand-ins here.
struct SupervisorTaskStarters {
  std::function<base::async::Task<void>(RemoteTaskContext, PairingInputs)> pairing;
  std::function<base::async::Task<void>(RemoteTaskContext, ReconnectInputs)> reconnect;
  // The real tasks on the context's runtime.
  [[nodiscard]] static SupervisorTaskStarters real();
};

// The supervisor's inputs besides the task context (whose status record it fills in).
struct SupervisorInputs {
  RemoteTaskContext context;  // status: created by the supervisor
  base::async::watch::Receiver<bool> relay_supported;
  base::async::Receiver<RemoteReconnectRequest> reconnect_requests;
  SupervisorTaskStarters starters = SupervisorTaskStarters::real();
};

class RemoteSupervisor {
 public:
  explicit RemoteSupervisor(SupervisorInputs inputs);
  RemoteSupervisor(RemoteSupervisor&&) noexcept = default;
  RemoteSupervisor(const RemoteSupervisor&) = delete;
  RemoteSupervisor& operator=(const RemoteSupervisor&) = delete;

  // The initial load and clean-up.
  [[nodiscard]] asio::awaitable<void> start();
  // One check of the files, evaluation and active or inactive cycle.
  [[nodiscard]] asio::awaitable<void> cycle();
  // Ends every session with the reason and writes the status with enabled false.
  [[nodiscard]] asio::awaitable<void> final_shutdown(std::string reason);
  // A reconnect request of the service, replacing an older one not yet handled.
  void take_request(RemoteReconnectRequest request) { pending_ = std::move(request); }

  // Start, then cycles on the tick, a relay-support change or a request, until a local stop or
  // the relay-support watch closes.
  [[nodiscard]] asio::awaitable<void> run();

  // For tests.
  [[nodiscard]] const std::shared_ptr<RemoteStatusState>& status() const { return context_.status; }
  [[nodiscard]] std::size_t sessions() const { return sessions_.size(); }
  [[nodiscard]] bool pairing() const { return slot_.has_value(); }
  [[nodiscard]] bool plugin_installed() const { return plugin_; }
  [[nodiscard]] const records::RemoteControlConfig& config() const { return config_; }

 private:
  struct SessionEntry {
    std::shared_ptr<PeerIdCell> peer_id;
    ReasonSender stop;
    base::async::Task<void> task;
  };
  struct PairingSlot {
    ReasonSender pairing_stop;
    std::shared_ptr<std::atomic<bool>> paired;
    std::shared_ptr<PeerIdCell> peer_id;
    ReasonSender session_stop;
    base::async::Task<void> task;
  };

  [[nodiscard]] bool active() const;
  void move_paired_slot();
  void remove_finished();
  [[nodiscard]] asio::awaitable<void> check_files();
  [[nodiscard]] asio::awaitable<void> active_cycle();
  [[nodiscard]] asio::awaitable<void> inactive_cycle(std::string reason);
  [[nodiscard]] asio::awaitable<void> handle_request(RemoteReconnectRequest request);
  void start_pairing();
  [[nodiscard]] asio::awaitable<void> shutdown_sessions(std::string reason, std::uint64_t epoch,
                                                        bool plugin_installed, bool enabled);

  RemoteTaskContext context_;
  base::async::watch::Receiver<bool> relay_supported_;
  std::optional<base::async::Receiver<RemoteReconnectRequest>> requests_;
  SupervisorTaskStarters starters_;

  records::RemoteControlConfig config_;
  std::optional<FileSignature> config_signature_;
  std::optional<FileSignature> manifest_signature_;
  bool plugin_ = false;
  std::uint64_t handled_epoch_ = 0;
  std::uint64_t handled_pair_request_ = 0;
  bool was_active_ = false;
  std::vector<SessionEntry> sessions_;
  std::optional<PairingSlot> slot_;
  ReasonSender group_;
  std::optional<RemoteReconnectRequest> pending_;
};

}  // namespace kesu::device_agent::remote
