// What one run of the agent shares between its start-up, its serving loop and the dispatch of
// control messages (internal to run/). RunState lives in run_agent's frame for the whole run;
// LinkState lives for one served link.
//
// The seams of the workers are here: the input worker takes the action channel's receiver and
// the worker results' sender; the connector host fills tool_list and its sessions send on
// app_results;
// remote control takes the remote messages' sender, the relay-supported and projection watches
// and the reconnect requests' receiver; an input worker that cannot go on raises input_failure.
// The capture worker replaces the temporal feed, keeps the capture records and raises
// clock_failure; the frame worker of each link reads the capture status watch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "base/async/watch.h"
#include "device-agent/capture/capture_demand.h"
#include "device-agent/capture/capture_worker.h"
#include "device-agent/connectors/manager.h"
#include "device-agent/frames/frame_messages.h"
#include "device-agent/hotkeys/local_hotkeys.h"
#include "device-agent/input/input_worker.h"
#include "device-agent/link/attach.h"
#include "device-agent/relay/relay_link.h"
#include "device-agent/run/controls.h"
#include "device-agent/run/options.h"
#include "device-agent/run/probe.h"
#include "device-agent/run/temporal_collections.h"
#include "device-link/protocol/action_command.h"
#include "device-link/protocol/control_client.h"
#include "device-link/protocol/temporal.h"
#include "net/network_watch.h"
#include "ui/capture/screen_pixels.h"

namespace kesu::device_agent {

namespace asio = base::async::asio;
namespace protocol = device_link::protocol;

// A valid reconnect request of the service for remote control.
struct ReconnectRequest {
  std::string session_id;
  std::string peer_id;
  std::string reconnect_nonce;
};

template <class T>
struct WatchPair {
  explicit WatchPair(T initial) : WatchPair(base::async::watch::channel(std::move(initial))) {}
  // A receiver that has seen nothing yet.
  [[nodiscard]] base::async::watch::Receiver<T> subscribe() const { return seed; }
  base::async::watch::Sender<T> sender;
  const base::async::watch::Receiver<T> seed;

 private:
  explicit WatchPair(std::pair<base::async::watch::Sender<T>, base::async::watch::Receiver<T>> p)
      : sender(std::move(p.first)), seed(std::move(p.second)) {}
};

template <class T>
struct ChannelPair {
  explicit ChannelPair(std::size_t capacity) : ChannelPair(base::async::channel<T>(capacity)) {}
  base::async::Sender<T> sender;
  base::async::Receiver<T> receiver;

 private:
  explicit ChannelPair(std::pair<base::async::Sender<T>, base::async::Receiver<T>> p)
      : sender(std::move(p.first)), receiver(std::move(p.second)) {}
};

// What the run creates once its first link is attached, kept to the end of the run.
struct RunWorkers {
  // First, so that it goes last: once the action channel's sender and the worker results'
  // receiver are gone, the input worker's thread ends and is joined here.
  std::optional<input::InputWorker> input_worker;
  // The connector host and its tool list, when it runs.
  std::shared_ptr<connectors::ConnectorManager> connectors;
  std::optional<base::async::watch::Receiver<std::vector<protocol::AppTool>>> tool_list;
  ChannelPair<protocol::ControlClientMessage> app_results{16};
  ChannelPair<protocol::ControlClientMessage> remote_messages{16};
  WatchPair<bool> relay_supported{false};
  WatchPair<std::optional<protocol::RemoteProjectionSnapshot>> projection{std::nullopt};
  ChannelPair<ReconnectRequest> reconnect_requests{8};

  ui::capture_common::CapturePacing pacing;
  std::optional<capture::CaptureDemand> demand;

  // The temporal feed holder and the capture records; the capture status watch, of which the
  // run keeps a receiver so that the capture worker's publications never go unheard between
  // links.
  std::shared_ptr<capture::CaptureRecords> records = std::make_shared<capture::CaptureRecords>();
  std::optional<base::async::watch::Receiver<capture::LatestCaptureState>> captures;
  std::shared_ptr<TemporalCollections> collections = std::make_shared<TemporalCollections>();

  std::optional<base::async::UnboundedSender<QueuedAction>> actions;
  std::optional<base::async::Receiver<QueuedAction>> actions_for_input;
  ChannelPair<protocol::ControlClientMessage> worker_results{8};

  WatchPair<std::optional<std::uint64_t>> pace{std::nullopt};

  // Last, so that it goes first: its destructor stops the agent and joins the thread, which
  // uses the records above.
  std::optional<capture::CaptureWorker> capture_worker;
};

// The relay link of the run: started once, told to end (its shutdown signal set) when the run's
// state goes, whichever way the run ends.
struct RelayLinkHandle {
  base::async::watch::Sender<bool> shutdown;
  base::async::Task<relay::RelayLinkEnd> task;
  RelayLinkHandle(base::async::watch::Sender<bool> s, base::async::Task<relay::RelayLinkEnd> t)
      : shutdown(std::move(s)), task(std::move(t)) {}
  RelayLinkHandle(const RelayLinkHandle&) = delete;
  RelayLinkHandle& operator=(const RelayLinkHandle&) = delete;
  ~RelayLinkHandle() { shutdown.send_replace(true); }
};

struct RunState {
  explicit RunState(base::async::Runtime& rt) : runtime(rt) {}

  base::async::Runtime& runtime;
  AgentOptions options;
  protocol::DeviceConfig config;
  std::shared_ptr<const device_link::SecretToken> token;
  device_link::SessionIdentity identity;
  protocol::Hello hello;
  std::optional<std::filesystem::path> profile_dir;
  std::optional<std::filesystem::path> log_path;

  std::shared_ptr<AgentControls> controls;
  network::NetworkWatch network_watch;
  std::shared_ptr<std::atomic<bool>> waiting = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t resume_fence = 0;

  // Raised by the capture worker when the capture clock is unusable, and by an input worker that
  // cannot go on.
  std::shared_ptr<std::atomic<bool>> clock_failure = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> input_failure = std::make_shared<std::atomic<bool>>(false);

  std::unique_ptr<RunWorkers> workers;
  std::optional<RelayLinkHandle> relay_link;
  std::shared_ptr<ProbeStats> probe_stats = std::make_shared<ProbeStats>();
  std::optional<std::chrono::steady_clock::time_point> probe_deadline;
  std::chrono::steady_clock::time_point workers_started;

  [[nodiscard]] bool probe() const { return options.transport_probe; }
  // The end reason of a run that ends by a stop request: the capture clock's failure, then the
  // input worker's, else none.
  [[nodiscard]] std::optional<std::string> stop_end_reason() const {
    if (clock_failure->load()) return "device_clock_unavailable";
    if (input_failure->load()) return "input_worker_closed";
    return std::nullopt;
  }
};

// One served link's own values.
struct LinkState {
  explicit LinkState(bool held) : frames_held(held) {}
  WatchPair<bool> frames_held;
  // Temporal read jobs to the frame worker: one message at a time.
  ChannelPair<frames::FrameClientMessage> temporal{1};
};

}  // namespace kesu::device_agent
