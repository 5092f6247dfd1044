#include "device-link/frames/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace kesu::device_link::worker_pool {
namespace {

TEST(WorkerPool, EveryPartRunsOnceAndNoSeatIsSharedAtOnce) {
  struct Case {
    unsigned threads, helpers;
    std::uint32_t count;
  };
  const Case cases[] = {{0, 0, 1},  {0, 4, 9},   {3, 3, 1},    {3, 3, 2},
                        {3, 1, 50}, {7, 7, 100}, {7, 2, 1000}, {2, 9, 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.threads << " threads, " << c.helpers << " helpers, " << c.count << " parts");
    Pool pool(c.threads);
    EXPECT_EQ(pool.threads(), c.threads);
    const unsigned seats = std::min(c.helpers, c.threads) + 1;
    auto hits = std::make_unique<std::atomic<int>[]>(c.count);
    auto busy = std::make_unique<std::atomic<bool>[]>(seats);
    std::atomic<bool> seat_out_of_range{false}, seat_shared{false};
    for (int round = 0; round < 2; ++round) {  // a pool serves one call after another
      pool.run(c.count, c.helpers, [&](std::uint32_t i, unsigned seat) {
        if (seat >= seats) {
          seat_out_of_range = true;
          return;
        }
        if (busy[seat].exchange(true)) seat_shared = true;
        hits[i].fetch_add(1);
        busy[seat] = false;
      });
    }
    EXPECT_FALSE(seat_out_of_range);
    EXPECT_FALSE(seat_shared);
    for (std::uint32_t i = 0; i < c.count; ++i) EXPECT_EQ(hits[i].load(), 2) << "part " << i;
  }
}

TEST(WorkerPool, FailureReachesTheCallerOnceEveryPartHasFinished) {
  Pool pool(3);
  // Two parts fail each time; the lowest of them is the one the caller sees.
  for (bool own_threads : {false, true}) {
    for (auto [a, b] : {std::pair{0u, 20u}, {17u, 28u}, {39u, 5u}}) {
      std::atomic<int> finished{0};
      auto part = [&](std::uint32_t i, unsigned) {
        if (i == a || i == b) throw std::runtime_error(std::to_string(i));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        finished.fetch_add(1);
      };
      try {
        own_threads ? run_on_own_threads(40, 3, part) : pool.run(40, 3, part);
        ADD_FAILURE() << "no exception for parts " << a << " and " << b;
      } catch (const std::runtime_error& e) {
        // Only after every other part is done.
        EXPECT_EQ(e.what(), std::to_string(std::min(a, b))) << "own threads " << own_threads;
        EXPECT_EQ(finished.load(), 38) << "own threads " << own_threads;
      }
    }
  }
  std::atomic<int> after{0};
  pool.run(10, 3, [&](std::uint32_t, unsigned) { after.fetch_add(1); });
  EXPECT_EQ(after.load(), 10);
}

TEST(WorkerPool, CallersOnSeveralThreadsShareOnePool) {
  Pool pool(2);
  constexpr int kCallers = 4;
  std::atomic<std::uint64_t> sums[kCallers] = {};
  {
    std::vector<std::jthread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        for (int round = 0; round < 20; ++round)
          pool.run(100, 2, [&](std::uint32_t i, unsigned) { sums[c].fetch_add(i + 1); });
      });
    }
  }
  for (auto& sum : sums) EXPECT_EQ(sum.load(), 20u * 5050u);
}

}  // namespace
}  // namespace kesu::device_link::worker_pool
