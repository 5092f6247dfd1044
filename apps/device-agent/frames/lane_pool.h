// The frame worker's side of the frame lanes: it starts lanes 1 to N, hands them the payloads of
// frames, forwards what they report, watches their throughput and asks a slow lane to reconnect,
// and shuts them down.
//
//   LanePool pool(rt, settings, net);            // lanes 1..settings->lane_count
//   auto event = co_await pool.events().recv();  // Connected, Lost, ChunkCompleted; none: all
//   ended if (!pool.hand_over(sequence, payload)) return end("frame_lane_pool_closed");
//   pool.abort_transfer(sequence);               // before the frame is sent inline instead
//
// ThroughputMonitor judges a lane by its own rate against the fastest other lane's, in bytes per
// second computed in 128-bit integers: after at least 8 samples, a lane slower than a quarter of
// the fastest three times in a row is to be replaced.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "device-agent/frames/lanes.h"
#include "net/network_watch.h"

namespace kesu::device_agent::frames {

inline constexpr std::string_view kSlowLaneReason = "throughput_below_quarter_of_fastest";

struct LaneStats {
  std::uint64_t bytes = 0;
  std::uint64_t micros = 0;
  std::uint32_t samples = 0;
  std::uint32_t strikes = 0;
};

class ThroughputMonitor {
 public:
  static constexpr std::uint32_t kMinSamples = 8;
  static constexpr std::uint32_t kStrikesBeforeReplacement = 2;  // the third slow result asks

  // Adds one chunk report of `lane`; true when the lane is to be replaced now.
  [[nodiscard]] bool record(std::uint16_t lane, std::uint64_t bytes,
                            std::uint64_t round_trip_micros);
  // A lost lane starts afresh.
  void forget(std::uint16_t lane) { stats_.erase(lane); }
  [[nodiscard]] const std::map<std::uint16_t, LaneStats>& stats() const { return stats_; }

 private:
  std::map<std::uint16_t, LaneStats> stats_;
};

class LanePool {
 public:
  // Starts one lane task per lane number, 1 to settings->lane_count.
  LanePool(base::async::Runtime& runtime, std::shared_ptr<const LaneSettings> settings,
           const network::NetworkGeneration& network);
  LanePool(const LanePool&) = delete;
  LanePool& operator=(const LanePool&) = delete;
  // Shuts the lanes down.
  ~LanePool();

  // What the lanes report; closed once every lane task has ended.
  [[nodiscard]] base::async::Receiver<LaneEvent>& events() { return events_; }
  [[nodiscard]] std::uint32_t live() const { return shared_->live.load(); }
  // How many live lanes end the warm-up: min(N, 2).
  [[nodiscard]] std::uint32_t requirement() const;

  // Queues the payload's chunks under the frame's sequence; the chunk count, or none when the
  // pool is closed.
  [[nodiscard]] std::optional<std::uint32_t> hand_over(std::uint64_t sequence,
                                                       std::span<const std::uint8_t> payload);
  // The frame will not travel on the lanes: its chunks are never sent nor put back.
  void abort_transfer(std::uint64_t sequence);
  // Asks the lane to give its connection up with this reason (ignored when it has ended).
  void request_replacement(std::uint16_t lane, std::string_view reason);
  // Closes the queue (waking every lane) and lets go of the lanes' command channels, so that
  // every lane task ends.
  void shutdown();

 private:
  std::shared_ptr<const LaneSettings> settings_;
  std::shared_ptr<LaneShared> shared_;
  base::async::Receiver<LaneEvent> events_;
  std::map<std::uint16_t, base::async::UnboundedSender<std::string>> commands_;
};

}  // namespace kesu::device_agent::frames
