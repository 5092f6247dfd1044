// Frame lanes: extra WebSockets to /v1/device/frames ("lane=N") that carry the payloads of
// frames in chunks, so the frames channel stays free for headers, acknowledgements and pings.
//
// The frame worker cuts a payload into chunks of at most 65,536 bytes and puts them into one
// LaneChunkQueue shared by every lane; each frame_lane_task keeps its lane connected (reconnecting
// with back-off, 250 ms doubling to 5 s, jittered), takes the chunk with the smallest (sequence,
// index) while idle, sends it and waits for its acknowledgement, and reports to the frame worker
// through LaneEvents. A lane that fails puts its chunk back for another lane.
//
//   auto shared = std::make_shared<LaneShared>();
//   auto [events_tx, events_rx] = async::unbounded_channel<LaneEvent>();
//   auto [commands_tx, commands_rx] = async::unbounded_channel<std::string>();
//   rt.spawn(frame_lane_task(rt, {1, settings, shared, events_tx, std::move(commands_rx), net}));
//   shared->queue.push(cut_into_chunks(sequence, payload));
//   commands_tx.send("throughput_below_quarter_of_fastest");   // asks the lane to reconnect
//   // dropping commands_tx ends the lane
//
// Wire form, big-endian: a chunk is 0xC1, the frame sequence (8 bytes), the chunk index (4
// bytes) and the payload, in one binary message; its acknowledgement is exactly 0xC2, the
// sequence and the index.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "device-link/device_link.h"
#include "device-link/protocol/control_client.h"
#include "device-link/protocol/welcome.h"
#include "net/network_watch.h"

namespace kesu::device_agent::frames {

namespace asio = base::async::asio;

inline constexpr std::size_t kChunkBytes = 65'536;
inline constexpr std::size_t kChunkFraming = 13;
inline constexpr std::uint8_t kChunkTag = 0xC1;
inline constexpr std::uint8_t kChunkAckTag = 0xC2;

// One chunk of a frame payload, held as its whole lane message (framing and payload in one
// buffer, sent as it is).
struct LaneChunk {
  std::uint64_t sequence = 0;  // 0 is never valid
  std::uint32_t index = 0;
  std::shared_ptr<const std::string> message;

  [[nodiscard]] std::size_t payload_size() const {
    return message && message->size() > kChunkFraming ? message->size() - kChunkFraming : 0;
  }
};

[[nodiscard]] LaneChunk make_lane_chunk(std::uint64_t sequence, std::uint32_t index,
                                        std::span<const std::uint8_t> payload);
// The payload cut into chunks of 65,536 bytes (the last one shorter), numbered from 0.
[[nodiscard]] std::vector<LaneChunk> cut_into_chunks(std::uint64_t sequence,
                                                     std::span<const std::uint8_t> payload);
// The 13 bytes that acknowledge a chunk.
[[nodiscard]] std::string chunk_ack(std::uint64_t sequence, std::uint32_t index);
// Exactly the acknowledgement of this chunk (13 bytes, 0xC2, a non-zero sequence, its index).
[[nodiscard]] bool acknowledges(std::string_view message, const LaneChunk& chunk);

// The chunks waiting for a lane, ordered by (sequence, index). Taking is a select branch: a lane
// registers before it looks, so no chunk put in between is missed; every insertion wakes every
// waiting lane (the one that finds nothing waits again).
class LaneChunkQueue {
 public:
  // Queues the chunks; false (they are dropped) once closed.
  bool push(std::vector<LaneChunk> chunks);
  // Drops every queued chunk of a frame.
  void remove_sequence(std::uint64_t sequence);
  // Closes the queue: every chunk is dropped and every waiting lane woken.
  void close();
  [[nodiscard]] std::size_t size() const;

  // Ready with the chunk of the smallest key (taken out), or with none once the queue is closed
  // and empty.
  class Take : public base::async::AwaitableBranch<Take, std::optional<LaneChunk>> {
   public:
    explicit Take(LaneChunkQueue& queue) : queue_(&queue) {}
    Take(Take&& o) noexcept
        : queue_(std::exchange(o.queue_, nullptr)), waker_(std::move(o.waker_)) {}
    ~Take() { disarm(); }
    std::optional<std::optional<LaneChunk>> poll();
    void arm(const std::shared_ptr<base::async::Waker>& w);
    void disarm();

   private:
    LaneChunkQueue* queue_;
    std::shared_ptr<base::async::Waker> waker_;
  };
  [[nodiscard]] Take take() { return Take(*this); }

 private:
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::map<std::pair<std::uint64_t, std::uint32_t>, LaneChunk> chunks_;
  base::async::WakerList wakers_;
};

// Frames whose lane transfer was abandoned: their chunks are never sent nor put back.
class AbortedFrameSequences {
 public:
  void add(std::uint64_t sequence) {
    std::lock_guard lock(mutex_);
    sequences_.insert(sequence);
  }
  [[nodiscard]] bool contains(std::uint64_t sequence) const {
    std::lock_guard lock(mutex_);
    return sequences_.contains(sequence);
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::uint64_t> sequences_;
};

// What every lane of one frame worker shares.
struct LaneShared {
  LaneChunkQueue queue;
  AbortedFrameSequences aborted;
  std::atomic<std::uint32_t> live{0};  // connected lanes; each lane counts itself
};

struct LaneEvent {
  struct Connected {
    std::uint16_t lane = 0;
  };
  struct Lost {
    std::uint16_t lane = 0;
    std::string reason;
    std::uint32_t live = 0;  // connected lanes after this one left
  };
  struct ChunkCompleted {
    std::uint16_t lane = 0;
    LaneChunk chunk;
    std::uint64_t round_trip_micros = 0;
  };
  std::variant<Connected, Lost, ChunkCompleted> kind;
};

// What opens and paces the lanes of one attached link.
struct LaneSettings {
  std::string endpoint;
  bool allow_loopback_development = false;
  std::shared_ptr<const device_link::SecretToken> token;
  device_link::protocol::Hello hello;
  std::uint64_t fence = 0;
  std::uint16_t lane_count = 0;
  std::chrono::nanoseconds chunk_ack_limit = std::chrono::seconds(15);
  std::chrono::nanoseconds network_check_limit = std::chrono::seconds(4);
  std::chrono::nanoseconds backoff_base = std::chrono::milliseconds(250);
  std::chrono::nanoseconds backoff_max = std::chrono::seconds(5);
};

struct LaneTaskInputs {
  std::uint16_t lane = 0;  // 1 to lane_count
  std::shared_ptr<const LaneSettings> settings;
  std::shared_ptr<LaneShared> shared;
  base::async::UnboundedSender<LaneEvent> events;
  base::async::Receiver<std::string> commands;  // replacement reasons; closed: end the lane
  network::NetworkGeneration network;
};

// One lane, until its command channel closes, the queue is closed and empty while it is idle, a
// connect attempt is refused for good ("invalid_identity", "tls_required"), or it is handed an
// invalid chunk. Connect failures only delay the next attempt; a connected lane that fails
// reports Lost and reconnects.
[[nodiscard]] asio::awaitable<void> frame_lane_task(base::async::Runtime& runtime,
                                                    LaneTaskInputs inputs);

}  // namespace kesu::device_agent::frames
