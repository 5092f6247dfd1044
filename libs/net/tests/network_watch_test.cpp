// The network generation: the debounce task fed directly, and the watch with a stand-in source of
// raw notifications.
#include "net/network_watch.h"

#include <gtest/gtest.h>

#include <thread>

#include "support.h"

namespace kesu::network {
namespace {

using namespace std::chrono_literals;
namespace async = base::async;
using Clock = std::chrono::steady_clock;

using net_test::make_runtime;

struct Published {
  std::uint64_t generation;
  std::chrono::milliseconds after;  // since the first event
};

// Feeds events at the given offsets and collects what the debounce task publishes within `for_`.
std::vector<Published> debounce(async::Runtime& rt, std::vector<std::chrono::milliseconds> events,
                                std::chrono::milliseconds for_) {
  auto [tx, rx] = async::watch::channel<std::uint64_t>(0);
  auto [events_tx, events_rx] = async::unbounded_channel<std::monostate>();
  auto task =
      rt.spawn(network_change_task(kQuietPeriod, kMaxDelay, std::move(events_rx), std::move(tx)));
  const auto start = Clock::now();
  std::thread feeder([&, events_tx = events_tx] {
    for (auto at : events) {
      std::this_thread::sleep_until(start + at);
      ASSERT_TRUE(events_tx.send({}).has_value());
    }
  });
  auto got =
      rt.block_on([](async::watch::Receiver<std::uint64_t> rx, Clock::time_point start,
                     std::chrono::milliseconds for_) -> asio::awaitable<std::vector<Published>> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<Published> out;
        for (;;) {
          auto r = co_await async::select(rx.changed(), async::sleep_until(ex, start + for_));
          if (r.index() == 1) break;
          out.push_back(
              {rx.borrow_and_update(),
               std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)});
        }
        co_return out;
      }(rx, start, for_));
  feeder.join();
  task.abort();
  EXPECT_TRUE(got.has_value());
  return got.value_or(std::vector<Published>{});
}

TEST(Debounce, OneEventPublishesOnceAfterTheQuietPeriod) {
  auto rt = make_runtime();
  auto got = debounce(*rt, {0ms}, 1200ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].generation, 1u);
  EXPECT_GE(got[0].after, 350ms);
}

TEST(Debounce, AStormIsPublishedAtTheMaximumDelayWhileItLasts) {
  auto rt = make_runtime();
  // An event every 100 ms for two seconds: the quiet period never passes within the storm.
  std::vector<std::chrono::milliseconds> events;
  for (int i = 0; i <= 20; ++i) events.push_back(std::chrono::milliseconds(100 * i));
  auto got = debounce(*rt, events, 3000ms);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].generation, 1u);
  EXPECT_GE(got[0].after, 1050ms);
  EXPECT_LT(got[0].after, 2000ms);   // published while the storm still went on
  EXPECT_EQ(got[1].generation, 2u);  // the events after it made one more burst
}

TEST(Debounce, TenEventsInABurstPublishOnceAndALaterEventStartsANewBurst) {
  auto rt = make_runtime();
  std::vector<std::chrono::milliseconds> events;
  for (int i = 0; i < 10; ++i) events.push_back(std::chrono::milliseconds(100 * i));
  events.push_back(1800ms);
  auto got = debounce(*rt, events, 2600ms);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].generation, 1u);
  EXPECT_GE(got[0].after, 1050ms);
  EXPECT_EQ(got[1].generation, 2u);
  EXPECT_GE(got[1].after, 2150ms);
}

// A source of raw notifications driven by the test.
struct FakeSource {
  std::function<void()> notify;
  bool fail = false;
  NotificationSource source() {
    return [this](std::function<void()> on_change)
               -> std::expected<std::unique_ptr<platform::network_changes::Watch>, std::string> {
      if (fail) return std::unexpected(std::string("no notifications here"));
      notify = std::move(on_change);
      return std::make_unique<platform::network_changes::Watch>();
    };
  }
};

TEST(NetworkWatch, CountsRawNotificationsAndPublishesToSubscriptions) {
  auto rt = make_runtime();
  FakeSource fake;
  auto watch = start_network_watch(*rt, true, fake.source());
  ASSERT_EQ(watch.state(), NetworkWatch::State::running);
  auto sub = subscribe_network_changes(&watch);
  const auto process_before = network_change_count();
  fake.notify();
  fake.notify();
  EXPECT_EQ(sub.raw_changes(), 2u);
  EXPECT_EQ(network_change_count(), process_before + 2);

  auto first =
      rt->block_on([](NetworkGeneration sub) -> asio::awaitable<std::optional<std::uint64_t>> {
        co_return co_await wait_for_network_change(sub);
      }(sub));
  EXPECT_EQ(first.value(), std::optional<std::uint64_t>(1));

  fake.notify();
  auto second =
      rt->block_on([](NetworkGeneration sub) -> asio::awaitable<std::optional<std::uint64_t>> {
        co_await wait_for_network_change(sub);  // 1, not yet seen by this copy
        co_return co_await wait_for_network_change(sub);
      }(subscribe_network_changes(&watch)));
  EXPECT_EQ(second.value(), std::optional<std::uint64_t>(2));
  // A subscription taken now still reports the generation published since the watch started.
  auto late = subscribe_network_changes(&watch);
  auto at_once =
      rt->block_on([](NetworkGeneration sub) -> asio::awaitable<std::optional<std::uint64_t>> {
        co_return co_await wait_for_network_change(sub);
      }(late));
  EXPECT_EQ(at_once.value(), std::optional<std::uint64_t>(2));
  EXPECT_EQ(late.current(), 2u);

  // Dropping the watch closes the subscriptions that outlive it.
  auto survivor = subscribe_network_changes(&watch);
  survivor.generation.mark_unchanged();
  watch = NetworkWatch();
  auto closed =
      rt->block_on([](NetworkGeneration sub) -> asio::awaitable<std::optional<std::uint64_t>> {
        co_return co_await wait_for_network_change(sub);
      }(std::move(survivor)));
  EXPECT_EQ(closed.value(), std::nullopt);
}

// Waits up to `for_` for a change; "none" when nothing came.
std::optional<std::optional<std::uint64_t>> wait_briefly(async::Runtime& rt, NetworkGeneration sub,
                                                         std::chrono::milliseconds for_) {
  auto r = rt.block_on([](NetworkGeneration sub, std::chrono::milliseconds for_)
                           -> asio::awaitable<std::optional<std::optional<std::uint64_t>>> {
    auto ex = co_await asio::this_coro::executor;
    auto which = co_await async::select(wait_for_network_change(sub),
                                        sleep_until_optional(ex, Clock::now() + for_),
                                        sleep_until_optional(ex, std::nullopt));
    if (which.index() == 0) co_return std::get<0>(which);
    co_return std::nullopt;
  }(std::move(sub), for_));
  return r.value();
}

TEST(NetworkWatch, WithoutAWorkingWatchNothingEverChanges) {
  auto rt = make_runtime();
  auto not_started = start_network_watch(*rt, false);
  EXPECT_EQ(not_started.state(), NetworkWatch::State::not_started);
  auto fallback = subscribe_network_changes(&not_started);
  EXPECT_EQ(fallback.raw_changes(), 0u);
  EXPECT_EQ(wait_briefly(*rt, fallback, 300ms), std::nullopt);
  EXPECT_EQ(wait_briefly(*rt, subscribe_network_changes(nullptr), 100ms), std::nullopt);

  FakeSource failing;
  failing.fail = true;
  auto ended = start_network_watch(*rt, true, failing.source());
  EXPECT_EQ(ended.state(), NetworkWatch::State::thread_ended);
  // Neither a change nor a close while the watch exists.
  EXPECT_EQ(wait_briefly(*rt, subscribe_network_changes(&ended), 300ms), std::nullopt);
}

}  // namespace
}  // namespace kesu::network
