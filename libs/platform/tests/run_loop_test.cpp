// The run loop and the serial queue with real threads, and the capture clock's arithmetic.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/capture_clock.h"
#include "platform/run_loop.h"
#include "platform/serial_queue.h"

namespace kesu::platform {
namespace {

using namespace std::chrono_literals;

TEST(RunLoop, WithoutSourcesRunReturnsAtOnceAndAnEarlyStopIsKept) {
  auto loop = RunLoop::current();
  loop->run();  // nothing to wait on
  auto keep = std::make_shared<RunLoop::Source>();
  loop->add_source(keep);
  loop->stop();  // before run: the next run returns at once
  loop->run();
  loop->remove_source(keep);
}

TEST(RunLoop, StopFromAnotherThreadSourcesTimersAndPerformedBlocks) {
  std::promise<std::shared_ptr<RunLoop>> started;
  std::atomic<int> performed{0}, sourced{0}, fired{0};
  auto source = std::make_shared<RunLoop::Source>([&] { ++sourced; });
  std::thread t([&] {
    auto loop = RunLoop::current();
    loop->add_source(source);
    loop->add_timer(5ms, [&] { ++fired; });
    started.set_value(loop);
    loop->run();
    loop->remove_source(source);
  });
  auto loop = started.get_future().get();
  loop->perform([&] { ++performed; });
  source->signal();
  loop->wake();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while ((performed == 0 || sourced == 0 || fired < 2) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  loop->stop();
  t.join();
  EXPECT_EQ(performed.load(), 1);
  EXPECT_EQ(sourced.load(), 1);  // one signal, one perform
  EXPECT_GE(fired.load(), 2);    // the timer repeats
}

TEST(SerialQueue, BlocksRunInOrderOneAtATimeEvenAfterRelease) {
  auto q = SerialQueue::create("test-queue");
  ASSERT_TRUE(q.has_value());
  std::vector<int> order;
  std::atomic<int> running{0}, overlap{0};
  std::promise<void> done;
  for (int i = 0; i < 100; ++i) {
    (*q)->dispatch([&, i] {
      if (++running > 1) ++overlap;
      order.push_back(i);
      --running;
      if (i == 99) done.set_value();
    });
  }
  q->reset();  // releasing the queue does not drop what was queued
  done.get_future().wait();
  EXPECT_EQ(overlap.load(), 0);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(SerialQueue, DrainReturnsOnceEverythingQueuedBeforeItHasRun) {
  auto q = SerialQueue::create("test-queue");
  ASSERT_TRUE(q.has_value());
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) {
    (*q)->dispatch([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ++ran;
    });
  }
  (*q)->drain();
  EXPECT_EQ(ran.load(), 20);
}

TEST(CaptureClock, HundredNanosecondUnitsRoundedUp) {
  struct Case {
    std::int64_t s, ns;
    std::uint64_t units;
  } cases[] = {{0, 0, 0},   {0, 1, 1},          {0, 100, 1},
               {0, 101, 2}, {1, 0, 10'000'000}, {2, 999'999'999, 30'000'000}};
  for (const auto& c : cases)
    EXPECT_EQ(capture_clock::from_timespec(c.s, c.ns), c.units) << c.s << "s " << c.ns;
  EXPECT_EQ(capture_clock::from_timespec(-1, 0).error(),
            "clock_gettime returned an invalid timespec");
  EXPECT_EQ(capture_clock::from_timespec(0, 1'000'000'000).error(),
            "clock_gettime returned an invalid timespec");
  EXPECT_EQ(capture_clock::from_timespec(INT64_MAX, 0).error(),
            "timespec 100 ns timestamp exceeds u64");
  auto a = capture_clock::now_100ns(), b = capture_clock::now_100ns();
  ASSERT_TRUE(a && b);
  EXPECT_LE(*a, *b);
}

}  // namespace
}  // namespace kesu::platform
