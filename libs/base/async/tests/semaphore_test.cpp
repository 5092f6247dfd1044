// The asynchronous semaphore and mutex against real tasks on a multi-thread runtime: a bound
// that holds under contention, first-come order, and permits that a losing or aborted waiter
// must not keep.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/semaphore.h"

namespace kesu::base::async {
namespace {

using namespace std::chrono_literals;

TEST(Semaphore, NeverMoreHoldersThanPermitsUnderContention) {
  auto rt = Runtime::create({.worker_threads = 4}).value();
  auto permits = std::make_shared<Semaphore>(3);
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  std::vector<Task<void>> tasks;
  for (int t = 0; t < 16; ++t) {
    tasks.push_back(rt->spawn([](std::shared_ptr<Semaphore> s, std::shared_ptr<std::atomic<int>> in,
                                 std::shared_ptr<std::atomic<int>> top) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      for (int i = 0; i < 50; ++i) {
        Permit p = co_await s->acquire();
        const int now = in->fetch_add(1) + 1;
        int seen = top->load();
        while (now > seen && !top->compare_exchange_weak(seen, now)) {
        }
        co_await sleep_for(ex, 100us);
        in->fetch_sub(1);
      }
    }(permits, inside, most)));
  }
  for (auto& t : tasks) ASSERT_TRUE(t.blocking_join().has_value());
  EXPECT_EQ(most->load(), 3);
  EXPECT_EQ(permits->available(), 3u);
}

TEST(Semaphore, ReleasedPermitGoesToTheLongestWaiterAndLosersPassItOn) {
  Semaphore s(1);
  auto held = s.try_acquire();
  ASSERT_TRUE(held);
  auto first = s.acquire(), second = s.acquire();
  auto w1 = std::make_shared<Waker>(), w2 = std::make_shared<Waker>();
  EXPECT_FALSE(first.poll());
  first.arm(w1);
  EXPECT_FALSE(second.poll());
  second.arm(w2);
  EXPECT_FALSE(s.try_acquire());  // no barging past the queue
  held->release();                // handed to `first`
  EXPECT_FALSE(second.poll());
  first.disarm();  // `first` lost its select without taking it
  auto got = second.poll();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->held());
  second.disarm();
  got->release();
  EXPECT_EQ(s.available(), 1u);

  // A permit given back between a waiter's failed poll and its arming is taken at the next poll.
  auto taken = s.try_acquire();
  auto late = s.acquire();
  EXPECT_FALSE(late.poll());
  taken->release();
  auto w3 = std::make_shared<Waker>();
  late.arm(w3);
  EXPECT_TRUE(late.poll());
}

TEST(Mutex, AbortedWaiterLeavesTheLockUsable) {
  auto rt = Runtime::create({.worker_threads = 2}).value();
  auto lock = std::make_shared<Mutex<std::vector<int>>>();
  auto holder = rt->block_on([](std::shared_ptr<Mutex<std::vector<int>>> m)
                                 -> asio::awaitable<std::optional<Mutex<std::vector<int>>::Guard>> {
    auto g = co_await m->lock();
    g->push_back(1);
    co_return std::move(g);
  }(lock));
  ASSERT_TRUE(holder && *holder);
  auto waiting = rt->spawn([](std::shared_ptr<Mutex<std::vector<int>>> m) -> asio::awaitable<void> {
    auto g = co_await m->lock();
    g->push_back(2);
  }(lock));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waiting.is_finished());
  waiting.abort();
  EXPECT_FALSE(waiting.blocking_join().has_value());
  holder->reset();  // the guard goes: the lock is free again, not given to the aborted waiter
  auto after = rt->block_on([](std::shared_ptr<Mutex<std::vector<int>>> m) -> asio::awaitable<int> {
    auto g = co_await m->lock();
    co_return static_cast<int>(g->size());
  }(lock));
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 1);
}

}  // namespace
}  // namespace kesu::base::async
