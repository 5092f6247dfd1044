#include "device-agent/frames/lanes.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <limits>

#include "base/async/optional_branch.h"
#include "base/async/select.h"
#include "device-agent/link/device_channel.h"
#include "device-agent/link/frame_lane.h"
#include "device-agent/run/device_error_log.h"
#include "device-link/relay.h"
#include "net/deadline.h"

namespace kesu::device_agent::frames {

namespace {

namespace async = base::async;
using Clock = std::chrono::steady_clock;
using Incoming = link::Incoming;

constexpr auto kHeartbeatInterval = std::chrono::seconds(10);
constexpr auto kIdleLimit = std::chrono::seconds(30);
constexpr auto kChunkSendLimit = std::chrono::seconds(15);
constexpr auto kPongAndPingLimit = std::chrono::seconds(12);
constexpr auto kCloseLimit = std::chrono::milliseconds(50);

void put_u64(char* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xff);
}
void put_u32(char* out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xff);
}
std::uint64_t get_u64(const char* in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}
std::uint32_t get_u32(const char* in) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}

std::string framing(std::uint8_t tag, std::uint64_t sequence, std::uint32_t index,
                    std::size_t payload) {
  std::string out;
  out.reserve(kChunkFraming + payload);
  out.resize(kChunkFraming);
  out[0] = static_cast<char>(tag);
  put_u64(out.data() + 1, sequence);
  put_u32(out.data() + 9, index);
  return out;
}

std::uint64_t micros_since(Clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  return elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
}

std::optional<Clock::time_point> earlier(std::optional<Clock::time_point> a, Clock::time_point b) {
  return a ? std::min(*a, b) : b;
}

// How the connected part of a lane ended.
enum class LaneEnd { reconnect, finish };

class Lane {
 public:
  Lane(async::Runtime& runtime, LaneTaskInputs in) : runtime_(runtime), in_(std::move(in)) {}

  asio::awaitable<void> run() {
    ex_ = co_await asio::this_coro::executor;
    next_tick_ = Clock::now() + kHeartbeatInterval;
    for (;;) {
      auto channel = co_await connect();
      if (!channel) co_return;
      channel_ = std::move(*channel);
      probe_deadline_.reset();
      last_activity_ = Clock::now();
      next_tick_ = last_activity_ + kHeartbeatInterval;
      shared().live.fetch_add(1);
      (void)in_.events.send(LaneEvent{LaneEvent::Connected{in_.lane}});
      if (co_await serve() == LaneEnd::finish) co_return;
    }
  }

 private:
  LaneShared& shared() { return *in_.shared; }
  const LaneSettings& settings() const { return *in_.settings; }

  auto network_change() {
    return async::maybe(network_enabled_
                            ? std::optional(network::wait_for_network_change(in_.network))
                            : std::nullopt);
  }

  std::chrono::nanoseconds backoff(std::uint32_t attempt) const {
    namespace relay = device_link::relay;
    auto as_duration = [](std::chrono::nanoseconds d) {
      const auto ns = static_cast<std::uint64_t>(d.count());
      return relay::Duration{ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
    };
    const auto d = relay::backoff_with_jitter(as_duration(settings().backoff_base),
                                              as_duration(settings().backoff_max), attempt);
    return std::chrono::nanoseconds(static_cast<std::int64_t>(d.as_nanos()));
  }

  // The connect phase: a channel, or none when the lane ends.
  asio::awaitable<std::optional<link::DeviceChannel>> connect() {
    std::uint32_t attempt = 0;
    for (;;) {
      (void)in_.network.generation.borrow_and_update();
      link::FrameLaneTarget target{settings().endpoint,  settings().allow_loopback_development,
                                   settings().token,     settings().hello,
                                   settings().fence,     in_.lane,
                                   settings().lane_count};
      auto task = runtime_.spawn(link::connect_frame_lane(runtime_, std::move(target)));
      std::optional<std::expected<link::DeviceChannel, std::string>> result;
      bool again_now = false;
      while (!result && !again_now) {
        auto wait = async::select(task.join(), in_.commands.recv(), network_change());
        auto which = co_await std::move(wait);
        if (which.index() == 0) {
          auto joined = std::move(std::get<0>(which));
          if (!joined) co_return std::nullopt;  // the attempt itself was aborted
          result = std::move(*joined);
        } else if (which.index() == 1) {
          task.abort();
          if (!std::get<1>(which)) co_return std::nullopt;  // the frame worker let go
          attempt = 0;
          again_now = true;
        } else if (!std::get<2>(which)) {
          network_enabled_ = false;  // the attempt goes on
        } else {
          task.abort();
          attempt = 0;
          again_now = true;
        }
      }
      if (again_now) continue;
      if (*result) co_return std::move(**result);
      if (result->error() == "invalid_identity" || result->error() == "tls_required")
        co_return std::nullopt;

      const auto delay = backoff(attempt);
      if (attempt != std::numeric_limits<std::uint32_t>::max()) ++attempt;
      auto wait =
          async::select(async::sleep_for(ex_, delay), in_.commands.recv(), network_change());
      auto which = co_await std::move(wait);
      if (which.index() == 1 && !std::get<1>(which)) co_return std::nullopt;
      if (which.index() == 2) {
        if (std::get<2>(which)) {
          attempt = 0;
        } else {
          network_enabled_ = false;
        }
      }
    }
  }

  asio::awaitable<void> close_socket() {
    auto channel = std::move(channel_);
    co_await link::close_channel(std::move(channel), kCloseLimit);
  }

  // Gives the connection up; the lane is no longer counted.
  asio::awaitable<void> let_go() {
    co_await close_socket();
    shared().live.fetch_sub(1);
  }

  // Gives the connection up and tells the frame worker why.
  asio::awaitable<void> lose(std::string reason) {
    probe_deadline_.reset();
    co_await close_socket();
    const std::uint32_t live = shared().live.fetch_sub(1) - 1;
    (void)in_.events.send(LaneEvent{LaneEvent::Lost{in_.lane, std::move(reason), live}});
  }

  asio::awaitable<bool> ping(std::chrono::nanoseconds limit) {
    auto sent = co_await link::send_link_ping(channel_, limit);
    co_return sent.has_value();
  }

  // A network change while connected: the service must answer within the check limit.
  asio::awaitable<bool> probe() {
    probe_deadline_ = earlier(probe_deadline_, Clock::now() + settings().network_check_limit);
    co_return co_await ping(settings().network_check_limit);
  }

  void heard() {
    last_activity_ = Clock::now();
    probe_deadline_.reset();
  }

  // Connected and idle, taking chunks as they come.
  asio::awaitable<LaneEnd> serve() {
    for (;;) {
      auto wait = async::select(network::sleep_until_optional(ex_, probe_deadline_),  // 0
                                network_change(),                                     // 1
                                async::sleep_until(ex_, next_tick_),                  // 2
                                in_.commands.recv(),                                  // 3
                                channel_.next(),                                      // 4
                                shared().queue.take());                               // 5
      auto which = co_await std::move(wait);
      std::optional<std::string> failure;
      switch (which.index()) {
        case 0:
          failure = "lane_closed";
          break;
        case 1:
          if (!std::get<1>(which)) {
            network_enabled_ = false;
          } else if (!co_await probe()) {
            failure = "lane_closed";
          }
          break;
        case 2:
          if (Clock::now() - last_activity_ >= kIdleLimit) {
            failure = "lane_idle_timeout";
          } else {
            next_tick_ = Clock::now() + kHeartbeatInterval;
            if (!co_await ping(kPongAndPingLimit)) failure = "lane_closed";
          }
          break;
        case 3: {
          auto command = std::move(std::get<3>(which));
          if (!command) {
            co_await let_go();
            co_return LaneEnd::finish;
          }
          failure = std::move(*command);
          break;
        }
        case 4: {
          auto arrival = std::move(std::get<4>(which));
          if (arrival &&
              (arrival->kind == Incoming::Kind::ping || arrival->kind == Incoming::Kind::pong)) {
            heard();  // Beast has answered a ping already
            break;
          }
          if (arrival && arrival->kind == Incoming::Kind::close)
            log_link_close(settings().hello.device_id, arrival->close);
          failure = "lane_closed";
          break;
        }
        case 5: {
          auto chunk = std::move(std::get<5>(which));
          if (!chunk) {
            co_await let_go();
            co_return LaneEnd::finish;
          }
          auto sent = co_await send(std::move(*chunk));
          if (sent) co_return *sent;
          break;
        }
      }
      if (failure) {
        co_await lose(std::move(*failure));
        co_return LaneEnd::reconnect;
      }
    }
  }

  // Sends one chunk and waits for its acknowledgement: none to stay idle, else how the
  // connection ended.
  asio::awaitable<std::optional<LaneEnd>> send(LaneChunk chunk) {
    if (shared().aborted.contains(chunk.sequence)) co_return std::nullopt;
    if (chunk.sequence == 0 || chunk.payload_size() == 0) {
      co_await let_go();
      co_return LaneEnd::finish;
    }
    const auto sent_at = Clock::now();
    std::string reason = "lane_closed";
    auto written = co_await proxy::within(proxy::deadline_after(kChunkSendLimit),
                                          channel_.write_binary(chunk.message));
    if (!written || !*written) co_return co_await fail_chunk(std::move(chunk), std::move(reason));

    const auto ack_deadline = Clock::now() + settings().chunk_ack_limit;
    for (;;) {
      const auto wait_until =
          probe_deadline_ ? std::min(ack_deadline, *probe_deadline_) : ack_deadline;
      auto wait = async::select(async::sleep_until(ex_, wait_until),  // 0
                                network_change(),                     // 1
                                in_.commands.recv(),                  // 2
                                channel_.next());                     // 3
      auto which = co_await std::move(wait);
      switch (which.index()) {
        case 0:
          reason = probe_deadline_ ? "lane_closed" : "lane_chunk_ack_timeout";
          co_return co_await fail_chunk(std::move(chunk), std::move(reason));
        case 1:
          if (!std::get<1>(which)) {
            network_enabled_ = false;
          } else if (!co_await probe()) {
            co_return co_await fail_chunk(std::move(chunk), std::move(reason));
          }
          break;
        case 2: {
          auto command = std::move(std::get<2>(which));
          if (!command) {
            co_await let_go();  // the chunk is dropped with the lane
            co_return LaneEnd::finish;
          }
          co_return co_await fail_chunk(std::move(chunk), std::move(*command));
        }
        case 3: {
          auto arrival = std::move(std::get<3>(which));
          if (!arrival || arrival->kind == Incoming::Kind::ended)
            co_return co_await fail_chunk(std::move(chunk), std::move(reason));
          switch (arrival->kind) {
            case Incoming::Kind::binary:
              if (!acknowledges(arrival->payload, chunk)) {
                reason = "invalid_chunk_ack";
                co_return co_await fail_chunk(std::move(chunk), std::move(reason));
              }
              heard();
              (void)in_.events.send(LaneEvent{
                  LaneEvent::ChunkCompleted{in_.lane, std::move(chunk), micros_since(sent_at)}});
              co_return std::nullopt;
            case Incoming::Kind::text:
              reason = "invalid_lane_message";
              co_return co_await fail_chunk(std::move(chunk), std::move(reason));
            case Incoming::Kind::ping:
            case Incoming::Kind::pong:
              heard();
              break;
            case Incoming::Kind::close:
              log_link_close(settings().hello.device_id, arrival->close);
              co_return co_await fail_chunk(std::move(chunk), std::move(reason));
            case Incoming::Kind::ended:
              break;  // handled above
          }
          break;
        }
      }
    }
  }

  // The chunk goes back to the queue (unless its frame was aborted or the queue closed) and the
  // lane reconnects.
  asio::awaitable<std::optional<LaneEnd>> fail_chunk(LaneChunk chunk, std::string reason) {
    if (!shared().aborted.contains(chunk.sequence)) {
      std::vector<LaneChunk> back;
      back.push_back(std::move(chunk));
      (void)shared().queue.push(std::move(back));
    }
    co_await lose(std::move(reason));
    co_return LaneEnd::reconnect;
  }

  async::Runtime& runtime_;
  LaneTaskInputs in_;
  asio::any_io_executor ex_;
  link::DeviceChannel channel_;
  bool network_enabled_ = true;
  std::optional<Clock::time_point> probe_deadline_;
  Clock::time_point last_activity_;
  Clock::time_point next_tick_;
};

}  // namespace

LaneChunk make_lane_chunk(std::uint64_t sequence, std::uint32_t index,
                          std::span<const std::uint8_t> payload) {
  auto message = framing(kChunkTag, sequence, index, payload.size());
  message.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return {sequence, index, std::make_shared<const std::string>(std::move(message))};
}

std::vector<LaneChunk> cut_into_chunks(std::uint64_t sequence,
                                       std::span<const std::uint8_t> payload) {
  std::vector<LaneChunk> chunks;
  chunks.reserve((payload.size() + kChunkBytes - 1) / kChunkBytes);
  for (std::size_t at = 0, index = 0; at < payload.size(); at += kChunkBytes, ++index) {
    const auto n = std::min(kChunkBytes, payload.size() - at);
    chunks.push_back(
        make_lane_chunk(sequence, static_cast<std::uint32_t>(index), payload.subspan(at, n)));
  }
  return chunks;
}

std::string chunk_ack(std::uint64_t sequence, std::uint32_t index) {
  return framing(kChunkAckTag, sequence, index, 0);
}

bool acknowledges(std::string_view message, const LaneChunk& chunk) {
  if (message.size() != kChunkFraming || static_cast<std::uint8_t>(message[0]) != kChunkAckTag)
    return false;
  const auto sequence = get_u64(message.data() + 1);
  return sequence != 0 && sequence == chunk.sequence && get_u32(message.data() + 9) == chunk.index;
}

bool LaneChunkQueue::push(std::vector<LaneChunk> chunks) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  for (auto& c : chunks) {
    const auto key = std::make_pair(c.sequence, c.index);
    chunks_.insert_or_assign(key, std::move(c));
  }
  if (!chunks.empty()) wakers_.wake_all();
  return true;
}

void LaneChunkQueue::remove_sequence(std::uint64_t sequence) {
  std::lock_guard lock(mutex_);
  const auto first = chunks_.lower_bound({sequence, 0});
  const auto last = chunks_.upper_bound({sequence, std::numeric_limits<std::uint32_t>::max()});
  chunks_.erase(first, last);
}

void LaneChunkQueue::close() {
  std::map<std::pair<std::uint64_t, std::uint32_t>, LaneChunk> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(chunks_);
    wakers_.wake_all();
  }
}

std::size_t LaneChunkQueue::size() const {
  std::lock_guard lock(mutex_);
  return chunks_.size();
}

std::optional<std::optional<LaneChunk>> LaneChunkQueue::Take::poll() {
  std::lock_guard lock(queue_->mutex_);
  auto& chunks = queue_->chunks_;
  if (!chunks.empty()) {
    auto node = chunks.extract(chunks.begin());
    return std::optional<LaneChunk>(std::move(node.mapped()));
  }
  if (queue_->closed_) return std::optional<LaneChunk>();
  return std::nullopt;
}

void LaneChunkQueue::Take::arm(const std::shared_ptr<base::async::Waker>& w) {
  std::lock_guard lock(queue_->mutex_);
  waker_ = w;
  queue_->wakers_.add(w);
}

void LaneChunkQueue::Take::disarm() {
  if (!queue_ || !waker_) return;
  std::lock_guard lock(queue_->mutex_);
  queue_->wakers_.remove(waker_);
  waker_.reset();
}

asio::awaitable<void> frame_lane_task(base::async::Runtime& runtime, LaneTaskInputs inputs) {
  Lane lane(runtime, std::move(inputs));
  co_await lane.run();
}

}  // namespace kesu::device_agent::frames
