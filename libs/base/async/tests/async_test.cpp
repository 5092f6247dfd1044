// Real threads against the runtime's waits: wake-ups that must not be lost, values that a
// cancelled or losing wait must not take, and aborts that must end a parked task at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <fstream>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include "base/async/channel.h"
#include "base/async/notify.h"
#include "base/async/runtime.h"
#include "base/async/watch.h"
#include "base/testing/thread_wakes.h"

namespace kesu::base::async {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Runtime> make_runtime(std::size_t workers = 4, std::size_t blocking = 512) {
  auto rt = Runtime::create(
      {.worker_threads = workers, .max_blocking_threads = blocking, .blocking_keep_alive = 200ms});
  EXPECT_TRUE(rt.has_value());
  return std::move(*rt);
}

TEST(Channel, BoundedSendsFromThreadsAllArriveInOrderPerSender) {
  auto rt = make_runtime();
  auto [tx, rx] = channel<std::pair<int, int>>(1);
  constexpr int kSenders = 4, kEach = 2000;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([tx = tx, s] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.blocking_send({s, i}).has_value());
    });
  }
  { auto gone = std::move(tx); }
  auto got =
      rt->block_on([](Receiver<std::pair<int, int>> rx) -> asio::awaitable<std::vector<int>> {
        std::vector<int> next(kSenders, 0);
        while (auto v = co_await rx.recv()) {
          if (v->second != next[v->first]) throw std::runtime_error("out of order");
          ++next[v->first];
        }
        co_return next;
      }(std::move(rx)));
  for (auto& t : senders) t.join();
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, std::vector<int>(kSenders, kEach));  // the last sender gone ends recv with none
}

TEST(Channel, TrySendAndClosedChannelsHandTheValueBack) {
  auto [tx, rx] = channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("a").has_value());
  auto full = tx.try_send("b");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, TrySendError<std::string>::Kind::full);
  EXPECT_EQ(full.error().value, "b");
  rx.close();
  auto closed = tx.try_send("c");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind, TrySendError<std::string>::Kind::closed);
  EXPECT_EQ(*rx.try_recv(), "a");  // queued values stay receivable after close
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::disconnected);

  auto [utx, urx] = unbounded_channel<int>();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(utx.send(i).has_value());
  { auto gone = std::move(urx); }
  auto refused = utx.send(7);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().value, 7);
}

TEST(Channel, BlockedSenderIsReleasedWhenTheReceiverGoes) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1).has_value());
  std::atomic<bool> returned{false};
  std::thread sender([&, tx = tx] {
    auto r = tx.blocking_send(2);
    EXPECT_FALSE(r.has_value());
    returned = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load());
  { auto gone = std::move(rx); }
  sender.join();
  EXPECT_TRUE(returned.load());
}

// A select whose other branch keeps winning must never take a value it does not deliver.
TEST(Select, LosingReceiveTakesNothing) {
  auto rt = make_runtime();
  auto [tx, rx] = channel<int>(4);
  constexpr int kCount = 20000;
  std::thread sender([tx = std::move(tx)] {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(tx.blocking_send(i).has_value());
  });
  auto notify = std::make_shared<Notify>();
  std::atomic<bool> stop{false};
  std::thread poker([&] {  // makes the Notify branch ready again and again
    while (!stop) notify->notify_one();
  });
  auto got = rt->block_on([](Receiver<int> rx, std::shared_ptr<Notify> n) -> asio::awaitable<int> {
    int expected = 0;
    for (;;) {
      auto r = co_await select(rx.recv(), n->notified());
      if (r.index() == 1) continue;
      auto v = std::get<0>(r);
      if (!v) co_return expected;
      if (*v != expected) throw std::runtime_error("lost or reordered value");
      ++expected;
    }
  }(std::move(rx), notify));
  stop = true;
  sender.join();
  poker.join();
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, kCount);
}

TEST(Select, ReadyBranchesWinFromARandomStart) {
  auto rt = make_runtime(2);
  auto [atx, arx] = unbounded_channel<int>();
  auto [btx, brx] = unbounded_channel<int>();
  for (int i = 0; i < 2000; ++i) {
    (void)atx.send(i);
    (void)btx.send(i);
  }
  auto wins =
      rt->block_on([](Receiver<int>& a, Receiver<int>& b) -> asio::awaitable<std::pair<int, int>> {
        std::pair<int, int> w{0, 0};
        for (int i = 0; i < 1000; ++i) {
          auto r = co_await select(a.recv(), b.recv());
          (r.index() == 0 ? w.first : w.second)++;
        }
        co_return w;
      }(arx, brx));
  ASSERT_TRUE(wins.has_value());
  EXPECT_GT(wins->first, 300);  // about 500 each; a fixed start would give 1000 and 0
  EXPECT_GT(wins->second, 300);
}

TEST(Select, DeadlineWinsWhenNothingElseComes) {
  auto rt = make_runtime(1);
  auto [tx, rx] = channel<int>(1);
  auto r = rt->block_on([](Receiver<int>& rx) -> asio::awaitable<std::size_t> {
    auto ex = co_await asio::this_coro::executor;
    auto w = co_await select(rx.recv(), sleep_for(ex, 30ms));
    co_return w.index();
  }(rx));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 1u);
  ASSERT_TRUE(tx.try_send(5).has_value());  // the losing recv left the channel intact
  EXPECT_EQ(*rx.try_recv(), 5);
}

TEST(Notify, PermitsAndBroadcasts) {
  Notify n;
  n.notify_one();
  n.notify_one();  // still one permit
  auto a = n.notified();
  auto b = n.notified();
  EXPECT_TRUE(a.poll().has_value());
  EXPECT_FALSE(b.poll().has_value());

  auto before = n.notified();  // made before the broadcast: woken by it even if never armed
  n.notify_waiters();
  auto after = n.notified();
  EXPECT_TRUE(before.poll().has_value());
  EXPECT_TRUE(b.poll().has_value());
  EXPECT_FALSE(after.poll().has_value());  // no permit left behind
}

TEST(Notify, NotificationOfALosingWaiterPassesToTheNext) {
  Notify n;
  auto first = n.notified();
  auto second = n.notified();
  auto w1 = std::make_shared<Waker>(), w2 = std::make_shared<Waker>();
  first.arm(w1);
  second.arm(w2);
  n.notify_one();  // picks `first`, the longest waiting
  EXPECT_FALSE(second.poll().has_value());
  first.disarm();  // `first` lost its select: the notification moves on
  EXPECT_TRUE(second.poll().has_value());
}

TEST(Notify, ThreadsNotifyingOneByOneWakeEveryWait) {
  auto rt = make_runtime();
  auto n = std::make_shared<Notify>();
  constexpr int kRounds = 5000;
  std::atomic<int> acked{0};
  auto waiter =
      rt->spawn([](std::shared_ptr<Notify> n, std::atomic<int>& acked) -> asio::awaitable<void> {
        for (int i = 0; i < kRounds; ++i) {
          co_await n->notified();
          acked.fetch_add(1);
        }
      }(n, acked));
  for (int i = 0; i < kRounds; ++i) {
    n->notify_one();
    while (acked.load() <= i) std::this_thread::yield();  // a lost wake-up hangs here
  }
  EXPECT_TRUE(waiter.blocking_join().has_value());
}

TEST(Watch, VersionsClosingAndMarks) {
  auto [tx, rx] = watch::channel(0);
  EXPECT_EQ(rx.has_changed(), false);
  tx.send_replace(1);
  EXPECT_EQ(rx.has_changed(), true);
  EXPECT_EQ(rx.borrow_and_update(), 1);
  rx.mark_changed();
  EXPECT_TRUE(rx.changed().poll().has_value());
  EXPECT_FALSE(rx.changed().poll().has_value());

  tx.send_replace(2);
  { auto gone = std::move(tx); }
  auto unseen = rx.changed().poll();  // the last change is still delivered...
  ASSERT_TRUE(unseen.has_value());
  EXPECT_TRUE(unseen->has_value());
  auto closed = rx.changed().poll();  // ...then the closed channel says so
  ASSERT_TRUE(closed.has_value());
  EXPECT_FALSE(closed->has_value());
  EXPECT_EQ(rx.borrow(), 2);

  auto [tx2, rx2] = watch::channel(std::string("x"));
  { auto gone = std::move(rx2); }
  EXPECT_EQ(tx2.send("y").error(), "y");  // nobody listens
  EXPECT_EQ(tx2.receiver_count(), 0u);
  tx2.send_replace("z");
  auto late = tx2.subscribe();  // has seen the value of the moment it joined
  EXPECT_EQ(late.has_changed(), false);
  EXPECT_TRUE(tx2.send("w").has_value());
  EXPECT_EQ(late.borrow_and_update(), "w");
}

TEST(Watch, WaiterSeesTheLastOfManySends) {
  auto rt = make_runtime();
  auto [tx, rx] = watch::channel(0);
  constexpr int kLast = 20000;
  auto seen = rt->spawn([](watch::Receiver<int> rx) -> asio::awaitable<int> {
    int v = 0;
    while (v != kLast) {
      if (!(co_await rx.changed())) co_return -1;
      v = rx.borrow_and_update();
    }
    co_return v;
  }(rx));
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int i = 1; i <= kLast; ++i) tx.send_replace(i);
    std::this_thread::sleep_for(50ms);  // keep the channel open while the waiter catches up
  });
  sender.join();
  auto r = seen.blocking_join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, kLast);
}

TEST(Task, AbortEndsAParkedTaskAndFailuresKeepTheirText) {
  auto rt = make_runtime();
  auto [tx, rx] = channel<int>(1);
  auto parked = rt->spawn([](Receiver<int> rx) -> asio::awaitable<int> {
    auto v = co_await rx.recv();
    co_return v.value_or(0);
  }(std::move(rx)));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(parked.is_finished());
  parked.abort();
  auto r = parked.blocking_join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TaskError::Kind::aborted);
  EXPECT_FALSE(tx.try_send(1).has_value());  // the aborted task dropped its receiver
  parked.abort();                            // harmless on a finished task

  auto failing = rt->spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("disk on fire");
    co_return;
  }());
  auto f = failing.blocking_join();
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error(), (TaskError{TaskError::Kind::failed, "disk on fire"}));
}

TEST(Task, AbortWhileWaitingOnManyBranchesReleasesThemAll) {
  auto rt = make_runtime();
  auto [tx, rx] = channel<int>(1);
  auto [wtx, wrx] = watch::channel(false);
  auto n = std::make_shared<Notify>();
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 50; ++i) {
    tasks.push_back(rt->spawn([](Receiver<int>* rx, watch::Receiver<bool> w,
                                 std::shared_ptr<Notify> n) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      (void)co_await select(w.changed(), n->notified(), sleep_for(ex, 1h));
      (void)rx;
    }(&rx, wrx, n)));
  }
  std::this_thread::sleep_for(20ms);
  for (auto& t : tasks) t.abort();
  for (auto& t : tasks) {
    auto r = t.blocking_join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, TaskError::Kind::aborted);
  }
  n->notify_one();  // the aborted waiters left the queue: this becomes a permit
  EXPECT_TRUE(n->notified().poll().has_value());
}

TEST(Task, JoinFromAnotherTaskAndBlockingWork) {
  auto rt = make_runtime();
  auto r = rt->block_on([](Runtime& rt) -> asio::awaitable<int> {
    auto job = rt.spawn_blocking([] { return 20; });
    auto child = rt.spawn([]() -> asio::awaitable<int> { co_return 22; }());
    auto a = co_await job.join();
    auto b = co_await child.join();
    co_return a.value() + b.value();
  }(*rt));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
}

TEST(BlockingPool, GrowsForConcurrentJobsUpToItsLimit) {
  {
    auto rt = make_runtime(2, 512);
    constexpr int kJobs = 40;
    std::latch all_running(kJobs);  // completes only when 40 jobs run at once
    std::vector<Task<void>> jobs;
    for (int i = 0; i < kJobs; ++i)
      jobs.push_back(rt->spawn_blocking([&] { all_running.arrive_and_wait(); }));
    for (auto& j : jobs) EXPECT_TRUE(j.blocking_join().has_value());
    EXPECT_GE(rt->blocking_thread_count(), 1u);
  }
  {
    auto rt = make_runtime(1, 3);
    std::atomic<int> running{0}, peak{0};
    std::vector<Task<void>> jobs;
    for (int i = 0; i < 12; ++i) {
      jobs.push_back(rt->spawn_blocking([&] {
        int now = ++running;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        std::this_thread::sleep_for(5ms);
        --running;
      }));
    }
    for (auto& j : jobs) EXPECT_TRUE(j.blocking_join().has_value());
    EXPECT_LE(peak.load(), 3);
    EXPECT_LE(rt->blocking_thread_count(), 3u);
  }
}

TEST(BlockingPool, AbortSkipsAJobThatHasNotStarted) {
  auto rt = make_runtime(1, 1);
  std::latch release(1);
  auto busy = rt->spawn_blocking([&] { release.wait(); });
  std::atomic<bool> ran{false};
  auto queued = rt->spawn_blocking([&] { ran = true; });
  queued.abort();
  release.count_down();
  EXPECT_TRUE(busy.blocking_join().has_value());
  auto r = queued.blocking_join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TaskError::Kind::aborted);
  EXPECT_FALSE(ran.load());
}

TEST(Runtime, ShutdownAbortsParkedTasks) {
  auto rt = make_runtime();
  auto [tx, rx] = channel<int>(1);
  auto t = rt->spawn(
      [](Receiver<int> rx) -> asio::awaitable<void> { (void)co_await rx.recv(); }(std::move(rx)));
  std::this_thread::sleep_for(10ms);
  rt->shutdown();
  auto r = t.blocking_join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TaskError::Kind::aborted);
  auto late = rt->spawn([]() -> asio::awaitable<int> { co_return 1; }());
  EXPECT_FALSE(late.blocking_join().has_value());
}

std::string thread_name() {
  std::string comm;
  std::getline(std::ifstream("/proc/thread-self/comm"), comm);
  return comm;
}

// A tick every few milliseconds on a thread of its own wakes that thread alone; on the workers
// the same ticks wake them several times each.
TEST(Runtime, TaskOnItsOwnThreadTicksWithoutWakingTheWorkers) {
  auto rt = make_runtime(4);
  constexpr int kTicks = 50;
  struct Seen {
    std::vector<long> threads;
    std::string name;
  };
  auto ticker = [](Runtime& rt) -> asio::awaitable<Seen> {
    const auto ex = co_await asio::this_coro::executor;
    Seen seen;
    seen.name = thread_name();
    for (int i = 0; i < kTicks; ++i) {
      co_await sleep_for(ex, 2ms);  // never ready at once: each tick waits
      seen.threads.push_back(::syscall(SYS_gettid));
    }
    auto child = rt.spawn([]() -> asio::awaitable<int> { co_return 7; }());
    EXPECT_EQ((co_await child.join()).value_or(0), 7);  // the workers still serve it
    co_return seen;
  };

  const auto on_workers_before = kesu::testing::thread_wakes("async-worker").wakes;
  auto pooled = rt->spawn(ticker(*rt)).blocking_join();
  const auto on_workers = kesu::testing::thread_wakes("async-worker").wakes - on_workers_before;
  ASSERT_TRUE(pooled.has_value());

  const auto before = kesu::testing::thread_wakes("async-worker").wakes;
  auto own = rt->spawn_on_own_thread(ticker(*rt), "kesu-ticker").blocking_join();
  const auto on_own = kesu::testing::thread_wakes("async-worker").wakes - before;
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->name, "kesu-ticker");
  EXPECT_EQ(std::count(own->threads.begin(), own->threads.end(), own->threads.front()), kTicks);
  EXPECT_GE(on_workers, std::uint64_t{kTicks / 2}) << "the ticks on the workers woke them little";
  EXPECT_LT(on_own, std::uint64_t{kTicks / 2}) << "ticks on their own thread woke the workers";
}

TEST(Runtime, ShutdownAbortsATaskOnItsOwnThread) {
  auto rt = make_runtime(2);
  auto [tx, rx] = channel<int>(1);
  auto t = rt->spawn_on_own_thread(
      [](Receiver<int> rx) -> asio::awaitable<void> { (void)co_await rx.recv(); }(std::move(rx)),
      "kesu-parked");
  std::this_thread::sleep_for(10ms);
  rt->shutdown();
  auto r = t.blocking_join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TaskError::Kind::aborted);
  EXPECT_EQ(kesu::testing::thread_wakes("kesu-parked").threads, 0u)
      << "its thread outlived the shutdown";
  EXPECT_FALSE(tx.try_send(1).has_value());
}

}  // namespace
}  // namespace kesu::base::async
