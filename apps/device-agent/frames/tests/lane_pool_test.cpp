// The frame worker's side of the lanes: the throughput judgement and the shared chunk queue.
#include "device-agent/frames/lane_pool.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/async/select.h"

namespace kesu::device_agent::frames {
namespace {

TEST(ThroughputMonitor, ASlowLaneIsReplacedOnItsThirdSlowResultInARow) {
  struct Case {
    const char* name;
    std::uint64_t own_bytes;          // per chunk of the judged lane (the other lane: 4000)
    bool other_lane;                  // is there a lane to compare with
    int reports;                      // chunk reports of the judged lane
    std::vector<int> replaced_after;  // report numbers (from 1) that ask for a replacement
  };
  const Case cases[] = {
      {"a quarter exactly is not slow", 1000, true, 12, {}},
      {"below a quarter", 999, true, 12, {10}},  // samples 8, 9, 10 are slow
      {"no other lane", 1, false, 20, {}},
      {"fast enough", 4000, true, 12, {}},
  };
  for (const auto& c : cases) {
    ThroughputMonitor m;
    if (c.other_lane) {
      for (int i = 0; i < 8; ++i) EXPECT_FALSE(m.record(2, 4000, 1000));
    }
    std::vector<int> replaced;
    for (int i = 1; i <= c.reports; ++i)
      if (m.record(1, c.own_bytes, 1000)) replaced.push_back(i);
    EXPECT_EQ(replaced, c.replaced_after) << c.name;
  }
}

TEST(ThroughputMonitor, ALostLaneIsMeasuredAfresh) {
  ThroughputMonitor m;
  for (int i = 0; i < 8; ++i) (void)m.record(2, 4000, 1000);
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(m.record(1, 10, 1000));  // two strikes so far
  m.forget(1);
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(m.record(1, 10, 1000)) << i;  // eight new samples first
  EXPECT_TRUE(m.record(1, 10, 1000));
  // Saturating sums: a huge round trip counts, a zero one counts as 1 µs.
  (void)m.record(3, UINT64_MAX, 0);
  (void)m.record(3, UINT64_MAX, 0);
  EXPECT_EQ(m.stats().at(3).bytes, UINT64_MAX);
  EXPECT_EQ(m.stats().at(3).micros, 2u);
}

TEST(LaneChunkQueue, TakesTheSmallestKeyAndWakesAWaitingLane) {
  auto rt = *base::async::Runtime::create({.worker_threads = 1});
  LaneChunkQueue queue;
  const std::uint8_t b[1] = {1};
  std::vector<LaneChunk> chunks;
  chunks.push_back(make_lane_chunk(2, 0, b));
  chunks.push_back(make_lane_chunk(1, 5, b));
  chunks.push_back(make_lane_chunk(1, 4, b));
  ASSERT_TRUE(queue.push(std::move(chunks)));
  queue.remove_sequence(2);
  std::vector<std::uint32_t> taken;
  for (int i = 0; i < 2; ++i) taken.push_back(base::async::blocking_wait(queue.take())->index);
  EXPECT_EQ(taken, (std::vector<std::uint32_t>{4, 5}));

  // A lane waiting on the empty queue is woken by the next chunk.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<LaneChunk> c;
    c.push_back(make_lane_chunk(3, 0, b));
    (void)queue.push(std::move(c));
  });
  auto got = rt->block_on([](LaneChunkQueue& q) -> asio::awaitable<std::optional<LaneChunk>> {
    co_return co_await q.take();
  }(queue));
  later.join();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->sequence, 3u);

  queue.close();
  EXPECT_EQ(base::async::blocking_wait(queue.take()), std::nullopt);  // closed and empty
  std::vector<LaneChunk> late;
  late.push_back(make_lane_chunk(4, 0, b));
  EXPECT_FALSE(queue.push(std::move(late)));
}

}  // namespace
}  // namespace kesu::device_agent::frames
