// Frame lanes against a WebSocket server in the test process: the lane's opening exchange, the
// chunk framing and its acknowledgement, losses that put the chunk back, aborted frames, the
// network probe and the end of a lane.
#include "device-agent/frames/lanes.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/async/select.h"
#include "device-agent/frames/tests/lane_server.h"
#include "device-agent/link/frame_lane.h"

namespace kesu::device_agent::frames {
namespace {

using namespace std::chrono_literals;
using testing::LaneServer;
namespace async = base::async;

constexpr std::uint64_t kFence = 7;

device_link::protocol::Hello hello() {
  return device_link::protocol::Hello::for_session({"t", "d", "sess", "clock"},
                                                   device_link::protocol::DeviceStartKind::user);
}

std::shared_ptr<const device_link::SecretToken> token() {
  return std::make_shared<const device_link::SecretToken>(
      *device_link::SecretToken::create(std::string("tok")));
}

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

// What a server saw on its lanes, in order.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> targets;
  std::vector<std::string> chunks;  // whole messages

  void target(const std::string& t) {
    std::lock_guard lock(mutex);
    targets.push_back(t);
  }
  void chunk(const std::string& c) {
    std::lock_guard lock(mutex);
    chunks.push_back(c);
  }
  std::vector<std::string> all_chunks() {
    std::lock_guard lock(mutex);
    return chunks;
  }
  std::vector<std::string> all_targets() {
    std::lock_guard lock(mutex);
    return targets;
  }
};

// One or more lane tasks of one link, with their events.
class Lanes {
 public:
  Lanes(const std::string& endpoint, std::uint16_t count,
        std::chrono::nanoseconds ack_limit = std::chrono::seconds(15))
      : rt_(*async::Runtime::create({.worker_threads = 2})) {
    auto settings = std::make_shared<LaneSettings>();
    settings->endpoint = endpoint;
    settings->allow_loopback_development = true;
    settings->token = token();
    settings->hello = hello();
    settings->fence = kFence;
    settings->lane_count = count;
    settings->chunk_ack_limit = ack_limit;
    settings->network_check_limit = 300ms;
    settings_ = settings;
    auto [tx, rx] = async::unbounded_channel<LaneEvent>();
    events_tx_.emplace(std::move(tx));
    events_.emplace(std::move(rx));
    auto [gen_tx, gen_rx] = async::watch::channel<std::uint64_t>(0);
    generation_.emplace(std::move(gen_tx));
    network_.emplace(network::NetworkGeneration{std::move(gen_rx),
                                                std::make_shared<std::atomic<std::uint64_t>>(0)});
  }
  ~Lanes() {
    shared->queue.close();
    commands_.clear();
    for (auto& t : tasks_) (void)t.blocking_join();
  }

  void start(std::uint16_t lane) {
    auto [tx, rx] = async::unbounded_channel<std::string>();
    commands_.emplace(lane, std::move(tx));
    LaneTaskInputs in{lane, settings_, shared, *events_tx_, std::move(rx), *network_};
    tasks_.push_back(rt_->spawn(frame_lane_task(*rt_, std::move(in))));
  }
  void drop_commands(std::uint16_t lane) { commands_.erase(lane); }
  void command(std::uint16_t lane, std::string reason) { (void)commands_.at(lane).send(reason); }
  void network_changed() { generation_->send_replace(generation_->borrow() + 1); }

  // The next event within the limit.
  std::optional<LaneEvent> next(std::chrono::milliseconds limit = 10s) {
    auto r = rt_->block_on(next_event(*events_, limit));
    return r ? std::move(*r) : std::nullopt;
  }
  // Whether the lane's task ended within the limit.
  bool ended(std::size_t task, std::chrono::milliseconds limit) {
    auto r = rt_->block_on(task_end(tasks_.at(task), limit));
    return r && *r;
  }

  std::shared_ptr<LaneShared> shared = std::make_shared<LaneShared>();

 private:
  static asio::awaitable<std::optional<LaneEvent>> next_event(async::Receiver<LaneEvent>& rx,
                                                              std::chrono::milliseconds limit) {
    auto ex = co_await asio::this_coro::executor;
    auto wait = async::select(rx.recv(), async::sleep_for(ex, limit));
    auto which = co_await std::move(wait);
    if (which.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(which));
  }
  static asio::awaitable<bool> task_end(async::Task<void>& task, std::chrono::milliseconds limit) {
    auto ex = co_await asio::this_coro::executor;
    auto wait = async::select(task.join(), async::sleep_for(ex, limit));
    auto which = co_await std::move(wait);
    co_return which.index() == 0;
  }

  std::unique_ptr<async::Runtime> rt_;
  std::shared_ptr<const LaneSettings> settings_;
  std::optional<async::UnboundedSender<LaneEvent>> events_tx_;
  std::optional<async::Receiver<LaneEvent>> events_;
  std::optional<async::watch::Sender<std::uint64_t>> generation_;
  std::optional<network::NetworkGeneration> network_;
  std::map<std::uint16_t, async::UnboundedSender<std::string>> commands_;
  std::vector<async::Task<void>> tasks_;
};

std::vector<LaneChunk> one(LaneChunk c) {
  std::vector<LaneChunk> v;
  v.push_back(std::move(c));
  return v;
}

template <class E>
const E* as(const std::optional<LaneEvent>& e) {
  return e ? std::get_if<E>(&e->kind) : nullptr;
}

TEST(LaneChunk, FramingIsBigEndianAndTheAckMustMatchExactly) {
  const auto payload = bytes(5, 1);
  const auto c = make_lane_chunk(0x0102030405060708, 0x0A0B0C0D, payload);
  EXPECT_EQ(*c.message, std::string("\xC1\x01\x02\x03\x04\x05\x06\x07\x08\x0A\x0B\x0C\x0D", 13) +
                            std::string(payload.begin(), payload.end()));
  EXPECT_EQ(c.payload_size(), 5u);
  const auto ack = chunk_ack(0x0102030405060708, 0x0A0B0C0D);
  EXPECT_TRUE(acknowledges(ack, c));
  EXPECT_FALSE(acknowledges(ack + "x", c));                         // 14 bytes
  EXPECT_FALSE(acknowledges(chunk_ack(0x0102030405060708, 1), c));  // another index
  EXPECT_FALSE(acknowledges(chunk_ack(9, 0x0A0B0C0D), c));          // another frame
  std::string wrong_tag = ack;
  wrong_tag[0] = static_cast<char>(0xC1);
  EXPECT_FALSE(acknowledges(wrong_tag, c));
  const auto zero = make_lane_chunk(0, 0, payload);
  EXPECT_FALSE(acknowledges(chunk_ack(0, 0), zero));  // sequence 0 is never valid

  const auto big = bytes(65'537, 3);
  const auto chunks = cut_into_chunks(4, big);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].payload_size(), 65'536u);
  EXPECT_EQ(chunks[1].payload_size(), 1u);
  EXPECT_EQ(chunks[1].index, 1u);
  EXPECT_EQ(cut_into_chunks(4, std::span(big).first(65'536)).size(), 1u);
}

TEST(FrameLane, SendsChunksInKeyOrderOverItsNumberedLane) {
  Seen seen;
  LaneServer server(testing::welcome_for_lanes(kFence, 3), [&](LaneServer::Session& s) {
    seen.target(s.target);
    while (auto m = s.read()) {
      seen.chunk(m->data);
      s.send_binary(testing::ack_of(m->data));
    }
  });
  Lanes lanes(server.endpoint(), 3);
  std::vector<LaneChunk> chunks;
  chunks.push_back(make_lane_chunk(2, 1, bytes(10, 21)));
  chunks.push_back(make_lane_chunk(2, 0, bytes(10, 20)));
  chunks.push_back(make_lane_chunk(1, 0, bytes(10, 10)));
  const std::vector<std::string> expected = {*chunks[2].message, *chunks[1].message,
                                             *chunks[0].message};
  ASSERT_TRUE(lanes.shared->queue.push(std::move(chunks)));
  lanes.start(3);

  auto connected = lanes.next();
  ASSERT_TRUE(as<LaneEvent::Connected>(connected));
  EXPECT_EQ(as<LaneEvent::Connected>(connected)->lane, 3);
  std::vector<std::pair<std::uint64_t, std::uint32_t>> completed;
  for (int i = 0; i < 3; ++i) {
    auto e = lanes.next();
    const auto* done = as<LaneEvent::ChunkCompleted>(e);
    ASSERT_TRUE(done) << i;
    EXPECT_EQ(done->lane, 3);
    completed.emplace_back(done->chunk.sequence, done->chunk.index);
  }
  EXPECT_EQ(completed,
            (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{1, 0}, {2, 0}, {2, 1}}));
  EXPECT_EQ(seen.all_chunks(), expected);
  EXPECT_EQ(seen.all_targets(), std::vector<std::string>{"/v1/device/frames?lane=3"});
  EXPECT_EQ(lanes.shared->live.load(), 1u);
}

// The first connection answers the chunk badly; the second acknowledges it.
TEST(FrameLane, ABadAnswerLosesTheLaneAndTheChunkGoesBack) {
  struct Case {
    const char* reason;
    std::function<void(LaneServer::Session&, const std::string& chunk)> answer;
  };
  const Case cases[] = {
      {"invalid_chunk_ack",
       [](LaneServer::Session& s, const std::string& c) {
         auto ack = testing::ack_of(c);
         ack[12] = static_cast<char>(ack[12] + 1);  // another index
         s.send_binary(ack);
       }},
      {"invalid_chunk_ack", [](LaneServer::Session& s,
                               const std::string& c) { s.send_binary(testing::ack_of(c) + "x"); }},
      {"invalid_lane_message",
       [](LaneServer::Session& s, const std::string&) { s.send_text(R"({"type":"ack"})"); }},
      {"lane_chunk_ack_timeout", [](LaneServer::Session&, const std::string&) {}},
      {"lane_closed", [](LaneServer::Session& s, const std::string&) { s.close(); }},
      {"lane_closed", [](LaneServer::Session& s, const std::string&) { s.drop(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    std::atomic<int> connection{0};
    Seen seen;
    LaneServer server(testing::welcome_for_lanes(kFence, 1), [&](LaneServer::Session& s) {
      const int n = connection++;
      while (auto m = s.read()) {
        seen.chunk(m->data);
        if (n == 0) {
          c.answer(s, m->data);
          while (s.read()) {
          }
          return;
        }
        s.send_binary(testing::ack_of(m->data));
      }
    });
    Lanes lanes(server.endpoint(), 1, 400ms);
    auto chunk = make_lane_chunk(9, 2, bytes(100, 1));
    const std::string message = *chunk.message;
    ASSERT_TRUE(lanes.shared->queue.push(one(std::move(chunk))));
    lanes.start(1);
    ASSERT_TRUE(as<LaneEvent::Connected>(lanes.next()));
    auto lost = lanes.next();
    ASSERT_TRUE(as<LaneEvent::Lost>(lost));
    EXPECT_EQ(as<LaneEvent::Lost>(lost)->reason, c.reason);
    EXPECT_EQ(as<LaneEvent::Lost>(lost)->live, 0u);
    ASSERT_TRUE(as<LaneEvent::Connected>(lanes.next()));
    auto done = lanes.next();
    ASSERT_TRUE(as<LaneEvent::ChunkCompleted>(done));
    EXPECT_EQ(as<LaneEvent::ChunkCompleted>(done)->chunk.index, 2u);
    EXPECT_EQ(seen.all_chunks(), (std::vector<std::string>{message, message}));
  }
}

TEST(FrameLane, AbortedFramesAreNeverSentAndTheLaneStays) {
  Seen seen;
  LaneServer server(testing::welcome_for_lanes(kFence, 1), [&](LaneServer::Session& s) {
    while (auto m = s.read()) {
      seen.chunk(m->data);
      s.send_binary(testing::ack_of(m->data));
    }
  });
  Lanes lanes(server.endpoint(), 1);
  lanes.shared->aborted.add(5);
  std::vector<LaneChunk> chunks;
  chunks.push_back(make_lane_chunk(5, 0, bytes(10, 1)));
  chunks.push_back(make_lane_chunk(6, 0, bytes(10, 2)));
  const std::string kept = *chunks[1].message;
  ASSERT_TRUE(lanes.shared->queue.push(std::move(chunks)));
  lanes.start(1);
  ASSERT_TRUE(as<LaneEvent::Connected>(lanes.next()));
  auto done = lanes.next();
  ASSERT_TRUE(as<LaneEvent::ChunkCompleted>(done));
  EXPECT_EQ(as<LaneEvent::ChunkCompleted>(done)->chunk.sequence, 6u);
  EXPECT_FALSE(lanes.next(300ms));
  EXPECT_EQ(seen.all_chunks(), std::vector<std::string>{kept});
  EXPECT_EQ(lanes.shared->live.load(), 1u);
}

TEST(FrameLane, ALostLanesChunkTravelsOnTheOtherLane) {
  Seen seen;
  std::atomic<bool> release{false};
  std::atomic<int> lane1_connections{0};
  LaneServer server(
      [&](const nlohmann::json& h, std::string_view target) {
        // Lane 1 may connect once; afterwards its Welcome names another link.
        const bool stale = target.ends_with("lane=1") && lane1_connections++ > 0;
        return testing::welcome_for_lanes(stale ? kFence + 1 : kFence, 2)(h, target);
      },
      [&](LaneServer::Session& s) {
        while (auto m = s.read()) {
          seen.chunk(s.target.substr(s.target.size() - 1) + ":" + m->data.substr(1, 8));
          if (s.target.ends_with("lane=1")) return s.drop();
          // Lane 2 holds its first acknowledgement until lane 1 has failed.
          while (!release.load()) std::this_thread::sleep_for(5ms);
          s.send_binary(testing::ack_of(m->data));
        }
      });
  Lanes lanes(server.endpoint(), 2);
  lanes.start(2);
  ASSERT_TRUE(as<LaneEvent::Connected>(lanes.next()));
  ASSERT_TRUE(lanes.shared->queue.push(one(make_lane_chunk(1, 0, bytes(64, 1)))));
  lanes.start(1);
  ASSERT_TRUE(as<LaneEvent::Connected>(lanes.next()));
  ASSERT_TRUE(lanes.shared->queue.push(one(make_lane_chunk(2, 0, bytes(64, 2)))));
  auto lost = lanes.next();
  ASSERT_TRUE(as<LaneEvent::Lost>(lost));
  EXPECT_EQ(as<LaneEvent::Lost>(lost)->lane, 1);
  EXPECT_EQ(as<LaneEvent::Lost>(lost)->live, 1u);
  release = true;
  for (std::uint64_t sequence : {1, 2}) {
    auto done = lanes.next();
    ASSERT_TRUE(as<LaneEvent::ChunkCompleted>(done)) << sequence;
    EXPECT_EQ(as<LaneEvent::ChunkCompleted>(done)->lane, 2);
    EXPECT_EQ(as<LaneEvent::ChunkCompleted>(done)->chunk.sequence, sequence);
  }
  auto be = [](std::uint64_t v) {
    std::string out(8, '\0');
    for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xff);
    return out;
  };
  EXPECT_EQ(seen.all_chunks(),
            (std::vector<std::string>{"2:" + be(1), "1:" + be(2), "2:" + be(2)}));
}

TEST(FrameLane, NetworkChangeProbesTheIdleLane) {
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "pong" : "silence");
    LaneServer server(testing::welcome_for_lanes(kFence, 1), [&](LaneServer::Session& s) {
      if (!answers) std::this_thread::sleep_for(1500ms);  // reads nothing, so no pong
      while (s.read()) {
      }
    });
    Lanes lanes(server.endpoint(), 1);
    lanes.start(1);
    ASSERT_TRUE(as<LaneEvent::Connected>(lanes.next()));
    lanes.network_changed();
    auto e = lanes.next(1s);
    if (answers) {
      EXPECT_FALSE(e);  // still connected
      EXPECT_EQ(lanes.shared->live.load(), 1u);
    } else {
      ASSERT_TRUE(as<LaneEvent::Lost>(e));
      EXPECT_EQ(as<LaneEvent::Lost>(e)->reason, "lane_closed");
    }
  }
}

TEST(FrameLane, AReplacementCommandReconnectsTheLane) {
  LaneServer server(testing::welcome_for_lanes(kFence, 1), [](LaneServer::Session& s) {
    while (s.read()) {
    }
  });
  Lanes lanes(server.endpoint(), 1);
  lanes.start(1);
  ASSERT_TRUE(as<LaneEvent::Connected>(lanes.next()));
  lanes.command(1, "throughput_below_quarter_of_fastest");
  auto lost = lanes.next();
  ASSERT_TRUE(as<LaneEvent::Lost>(lost));
  EXPECT_EQ(as<LaneEvent::Lost>(lost)->reason, "throughput_below_quarter_of_fastest");
  EXPECT_TRUE(as<LaneEvent::Connected>(lanes.next()));
  EXPECT_EQ(server.connections(), 2);
}

TEST(FrameLane, DroppingItsCommandsWhileAwaitingAnAckEndsTheLaneAndDropsTheChunk) {
  std::atomic<int> received{0};
  LaneServer server(testing::welcome_for_lanes(kFence, 1), [&](LaneServer::Session& s) {
    while (s.read()) ++received;  // never acknowledges
  });
  Lanes lanes(server.endpoint(), 1);
  ASSERT_TRUE(lanes.shared->queue.push(one(make_lane_chunk(3, 0, bytes(10, 1)))));
  lanes.start(1);
  ASSERT_TRUE(as<LaneEvent::Connected>(lanes.next()));
  for (int i = 0; i < 200 && received.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(received.load(), 1);
  lanes.drop_commands(1);
  EXPECT_TRUE(lanes.ended(0, 5s));
  EXPECT_FALSE(lanes.next(200ms));  // no event at the end
  EXPECT_EQ(lanes.shared->queue.size(), 0u);
  EXPECT_EQ(lanes.shared->live.load(), 0u);
}

TEST(FrameLane, AClosedQueueEndsAnIdleLane) {
  LaneServer server(testing::welcome_for_lanes(kFence, 1), [](LaneServer::Session& s) {
    while (s.read()) {
    }
  });
  Lanes lanes(server.endpoint(), 1);
  lanes.start(1);
  ASSERT_TRUE(as<LaneEvent::Connected>(lanes.next()));
  lanes.shared->queue.close();
  EXPECT_TRUE(lanes.ended(0, 5s));
  EXPECT_EQ(lanes.shared->live.load(), 0u);
}

// The opening exchange of one lane connection.
std::string open_lane(LaneServer& server, std::uint16_t lane, std::uint16_t count,
                      std::string endpoint = "") {
  auto rt = *async::Runtime::create({.worker_threads = 1});
  link::FrameLaneTarget target{
      endpoint.empty() ? server.endpoint() : endpoint, true, token(), hello(), kFence, lane, count};
  auto r = rt->block_on(link::connect_frame_lane(*rt, std::move(target)));
  if (!r) return "task failed";
  return *r ? "ok" : r->error();
}

TEST(ConnectFrameLane, TheWelcomeMustJoinTheAttachedLink) {
  struct Case {
    const char* name;
    nlohmann::json change;  // merged into a matching Welcome (null removes a member)
    const char* result;
  };
  const Case cases[] = {
      {"matching", nlohmann::json::object(), "ok"},
      {"previous fence", {{"fence", kFence - 1}}, "invalid_frame_lane_welcome"},
      {"no frame_lanes", {{"frame_lanes", nullptr}}, "invalid_frame_lane_welcome"},
      {"other lane count", {{"frame_lanes", 3}}, "invalid_frame_lane_welcome"},
      {"no RGB frames", {{"rgb_frames", false}}, "invalid_frame_lane_welcome"},
      {"other session", {{"session_id", "other"}}, "invalid_frame_lane_welcome"},
      {"protocol 3", {{"protocol_version", 3}}, "invalid_frame_lane_welcome"},
      {"not a Welcome", {{"fence", "seven"}}, "invalid_protocol_message"},
  };
  for (const auto& c : cases) {
    LaneServer server(
        [&](const nlohmann::json& h, std::string_view t) {
          auto w = nlohmann::json::parse(testing::welcome_for_lanes(kFence, 2)(h, t));
          w.merge_patch(c.change);
          return w.dump();
        },
        [](LaneServer::Session& s) {
          while (s.read()) {
          }
        });
    EXPECT_EQ(open_lane(server, 2, 2), c.result) << c.name;
  }
  LaneServer refusing(testing::welcome_for_lanes(kFence, 2), [](LaneServer::Session&) {});
  refusing.refuse_with(401);
  EXPECT_EQ(open_lane(refusing, 1, 2), "frame_lane_connect_failed");
  EXPECT_EQ(open_lane(refusing, 1, 2, "http://example.com"), "tls_required");
}

}  // namespace
}  // namespace kesu::device_agent::frames
