#include "device-agent/frames/lane_pool.h"

#include <algorithm>

#include "device-agent/frames/saturating.h"

namespace kesu::device_agent::frames {
namespace {

__extension__ typedef unsigned __int128 u128;

u128 rate(const LaneStats& s) {
  return u128{s.bytes} * 1'000'000 / std::max<std::uint64_t>(s.micros, 1);
}

std::pair<base::async::UnboundedSender<LaneEvent>, base::async::Receiver<LaneEvent>>
event_channel() {
  return base::async::unbounded_channel<LaneEvent>();
}

}  // namespace

bool ThroughputMonitor::record(std::uint16_t lane, std::uint64_t bytes,
                               std::uint64_t round_trip_micros) {
  LaneStats& own = stats_[lane];
  own.bytes = saturating_add(own.bytes, bytes);
  own.micros = saturating_add(own.micros, std::max<std::uint64_t>(round_trip_micros, 1));
  if (own.samples != UINT32_MAX) ++own.samples;
  if (own.samples < kMinSamples) {
    own.strikes = 0;
    return false;
  }
  u128 fastest = 0;
  for (const auto& [id, other] : stats_)
    if (id != lane) fastest = std::max(fastest, rate(other));
  if (fastest == 0 || 4 * rate(own) >= fastest) {
    own.strikes = 0;
    return false;
  }
  if (own.strikes >= kStrikesBeforeReplacement) {
    own.strikes = 0;
    return true;
  }
  ++own.strikes;
  return false;
}

LanePool::LanePool(base::async::Runtime& runtime, std::shared_ptr<const LaneSettings> settings,
                   const network::NetworkGeneration& network)
    : settings_(std::move(settings)), shared_(std::make_shared<LaneShared>()), events_(nullptr) {
  auto [events_tx, events_rx] = event_channel();
  events_ = std::move(events_rx);
  for (std::uint32_t n = 1; n <= settings_->lane_count; ++n) {
    const auto lane = static_cast<std::uint16_t>(n);
    auto [commands_tx, commands_rx] = base::async::unbounded_channel<std::string>();
    commands_.emplace(lane, std::move(commands_tx));
    LaneTaskInputs inputs{lane, settings_, shared_, events_tx, std::move(commands_rx), network};
    (void)runtime.spawn(frame_lane_task(runtime, std::move(inputs)));
  }
}

LanePool::~LanePool() {
  shutdown();
}

std::uint32_t LanePool::requirement() const {
  return std::min<std::uint32_t>(settings_->lane_count, 2);
}

std::optional<std::uint32_t> LanePool::hand_over(std::uint64_t sequence,
                                                 std::span<const std::uint8_t> payload) {
  auto chunks = cut_into_chunks(sequence, payload);
  const auto count = static_cast<std::uint32_t>(chunks.size());
  if (!shared_->queue.push(std::move(chunks))) return std::nullopt;
  return count;
}

void LanePool::abort_transfer(std::uint64_t sequence) {
  shared_->aborted.add(sequence);
  shared_->queue.remove_sequence(sequence);
}

void LanePool::request_replacement(std::uint16_t lane, std::string_view reason) {
  if (auto it = commands_.find(lane); it != commands_.end())
    (void)it->second.send(std::string(reason));
}

void LanePool::shutdown() {
  shared_->queue.close();
  commands_.clear();
}

}  // namespace kesu::device_agent::frames
