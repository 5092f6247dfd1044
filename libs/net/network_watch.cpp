#include "net/network_watch.h"

#include <fmt/format.h>

#include <cstdio>

namespace kesu::network {
namespace {

namespace async = base::async;
using Clock = std::chrono::steady_clock;

std::atomic<std::uint64_t>& process_change_count() {
  static std::atomic<std::uint64_t> count{1};
  return count;
}

// The fallback generation: value 0, its sender alive for the whole process and never sending.
const async::watch::Receiver<std::uint64_t>& fallback_generation() {
  static auto* channel = new auto(async::watch::channel<std::uint64_t>(0));
  return channel->second;
}

}  // namespace

std::uint64_t network_change_count() {
  return process_change_count().load();
}

struct NetworkWatch::Inner {
  State state = State::running;
  async::watch::Receiver<std::uint64_t> generation;
  std::shared_ptr<std::atomic<std::uint64_t>> change_count;
  async::UnboundedSender<std::monostate> events;
  async::Task<void> debounce;
  std::unique_ptr<platform::network_changes::Watch> thread;
};

void NetworkWatch::InnerDeleter::operator()(Inner* inner) const {
  // The debounce task goes first, taking the generation's sender with it: subscriptions that
  // outlive the watch see it closed. Then the watch thread is stopped and joined.
  inner->debounce.abort();
  inner->thread.reset();
  delete inner;
}

NetworkWatch::State NetworkWatch::state() const {
  return inner_ ? inner_->state : State::not_started;
}

NetworkWatch start_network_watch(async::Runtime& runtime, bool start, NotificationSource source) {
  NetworkWatch watch;
  if (!start) return watch;
  auto [tx, rx] = async::watch::channel<std::uint64_t>(0);
  auto [events_tx, events_rx] = async::unbounded_channel<std::monostate>();
  auto change_count = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto debounce = runtime.spawn(
      network_change_task(kQuietPeriod, kMaxDelay, std::move(events_rx), std::move(tx)));

  auto on_change = [events = events_tx, change_count] {
    process_change_count().fetch_add(1);
    change_count->fetch_add(1);
    (void)events.send(std::monostate{});  // a closed channel is ignored
  };
  auto thread = source(std::move(on_change));
  watch.inner_.reset(new NetworkWatch::Inner{
      .state = thread ? NetworkWatch::State::running : NetworkWatch::State::thread_ended,
      .generation = std::move(rx),
      .change_count = std::move(change_count),
      .events = std::move(events_tx),
      .debounce = std::move(debounce),
      .thread = thread ? std::move(*thread) : nullptr,
  });
  return watch;
}

NetworkGeneration subscribe_network_changes(const NetworkWatch* watch) {
  if (watch && watch->inner_) return {watch->inner_->generation, watch->inner_->change_count};
  auto rx = fallback_generation();
  rx.mark_unchanged();
  return {std::move(rx), std::make_shared<const std::atomic<std::uint64_t>>(0)};
}

std::optional<std::optional<std::uint64_t>> WaitForNetworkChange::poll() {
  auto changed = rx_->has_changed();
  if (!changed) return std::optional<std::uint64_t>();  // closed: none
  if (!*changed) return std::nullopt;
  return std::optional<std::uint64_t>(rx_->borrow_and_update());
}

OptionalDeadline sleep_until_optional(asio::any_io_executor ex,
                                      std::optional<Clock::time_point> deadline) {
  if (!deadline) return OptionalDeadline(std::nullopt);
  return OptionalDeadline(async::Deadline(std::move(ex), *deadline));
}

asio::awaitable<void> network_change_task(std::chrono::nanoseconds quiet,
                                          std::chrono::nanoseconds max_delay,
                                          async::Receiver<std::monostate> events,
                                          async::watch::Sender<std::uint64_t> generation) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (!co_await events.recv()) co_return;
    if (quiet > std::chrono::nanoseconds::zero()) {
      const auto first = Clock::now();
      const auto hard_deadline = first + max_delay;
      auto deadline = first + quiet;
      for (;;) {
        auto next = co_await async::select(events.recv(), async::sleep_until(ex, deadline));
        if (next.index() == 1 || !std::get<0>(next)) break;  // quiet, or the channel closed
        deadline = std::min(Clock::now() + quiet, hard_deadline);
      }
    }
    if (generation.receiver_count() == 0) co_return;
    const std::uint64_t next = generation.borrow() + 1;
    generation.send_replace(next);
    fmt::print(stderr, "device-agent network change detected (generation={})\n", next);
    std::fflush(stderr);
  }
}

}  // namespace kesu::network
