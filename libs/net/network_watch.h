// The network generation: a number that rises by one after every burst of changes to the
// system's network configuration (links, addresses, routes, resolver), so that connections can
// reset back-off, shorten time-outs or rebuild clients when the machine changes network.
//
// A watch thread turns the system's notifications into raw events; a debounce task on the
// runtime publishes one generation per burst: 350 ms after the last event, and at the latest
// 1.05 s after the first, printing "device-agent network change detected (generation=N)" on
// standard error.
//
//   auto watch = kesu::network::start_network_watch(runtime, /*start=*/true);
//   auto sub = kesu::network::subscribe_network_changes(&watch);
//   while (auto generation = co_await kesu::network::wait_for_network_change(sub)) rebuild();
//   // none: the watch is gone. wait_for_network_change is also a branch of select().
//
// network_change_count() counts every raw notification of any watch in the process; the route
// memory of the proxy layer forgets its choices when it moves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "base/async/select.h"
#include "base/async/watch.h"
#include "platform/network_changes.h"

namespace kesu::network {

namespace asio = base::async::asio;

inline constexpr std::chrono::nanoseconds kQuietPeriod = std::chrono::milliseconds(350);
inline constexpr std::chrono::nanoseconds kMaxDelay = std::chrono::nanoseconds(1'050'000'000);

// The process-wide count of raw notifications; starts at 1.
[[nodiscard]] std::uint64_t network_change_count();

// One subscription to the generation. Copies share the raw-notification count and start from
// the version this one has seen.
struct NetworkGeneration {
  base::async::watch::Receiver<std::uint64_t> generation;
  // Raw notifications delivered to the watch this subscription comes from (0 for one without).
  std::shared_ptr<const std::atomic<std::uint64_t>> change_count;

  // The published generation, read without waiting and without marking it seen.
  [[nodiscard]] std::uint64_t current() const { return generation.borrow(); }
  [[nodiscard]] std::uint64_t raw_changes() const { return change_count->load(); }
};

// How a watch reaches the system's notifications: platform::network_changes::start, or a
// stand-in in tests.
using NotificationSource =
    std::function<std::expected<std::unique_ptr<platform::network_changes::Watch>, std::string>(
        std::function<void()> on_change)>;

// The run's watch. Dropping it cancels the debounce task (subscriptions then see the watch
// closed), stops the watch thread and joins it.
class NetworkWatch {
 public:
  enum class State { not_started, thread_ended, running };

  NetworkWatch() = default;  // not started
  NetworkWatch(NetworkWatch&&) noexcept = default;
  NetworkWatch& operator=(NetworkWatch&&) noexcept = default;
  ~NetworkWatch() = default;

  [[nodiscard]] State state() const;

 private:
  struct Inner;
  struct InnerDeleter {
    void operator()(Inner* inner) const;
  };
  friend NetworkWatch start_network_watch(base::async::Runtime&, bool, NotificationSource);
  friend NetworkGeneration subscribe_network_changes(const NetworkWatch*);
  std::unique_ptr<Inner, InnerDeleter> inner_;
};

// With start false: the not-started watch, nothing else happens. With start true: spawns the
// debounce task on the runtime and starts the watch thread, blocking only until the thread has
// subscribed or failed; a thread that failed leaves a watch whose generation never changes.
[[nodiscard]] NetworkWatch start_network_watch(
    base::async::Runtime& runtime, bool start,
    NotificationSource source = platform::network_changes::start);

// A subscription to the watch (it reports at once a change made since the watch started), or,
// without a started watch, to the process-wide fallback generation that never changes nor closes.
[[nodiscard]] NetworkGeneration subscribe_network_changes(const NetworkWatch* watch);

// The branch that waits for a generation this subscription has not seen (marking it seen), or
// gives none once the watch is closed. The subscription must outlive it.
class WaitForNetworkChange
    : public base::async::AwaitableBranch<WaitForNetworkChange, std::optional<std::uint64_t>> {
 public:
  explicit WaitForNetworkChange(NetworkGeneration& sub)
      : rx_(&sub.generation), changed_(sub.generation.changed()) {}
  std::optional<std::optional<std::uint64_t>> poll();
  void arm(const std::shared_ptr<base::async::Waker>& w) { changed_.arm(w); }
  void disarm() { changed_.disarm(); }

 private:
  base::async::watch::Receiver<std::uint64_t>* rx_;
  base::async::watch::Receiver<std::uint64_t>::Changed changed_;
};
[[nodiscard]] inline WaitForNetworkChange wait_for_network_change(NetworkGeneration& sub) {
  return WaitForNetworkChange(sub);
}

// A branch ready at the deadline; without one it is never ready (a select branch that stays out
// of the way). The executor must be the waiting task's own.
class OptionalDeadline
    : public base::async::AwaitableBranch<OptionalDeadline, base::async::Elapsed> {
 public:
  explicit OptionalDeadline(std::optional<base::async::Deadline> d) : deadline_(std::move(d)) {}
  std::optional<base::async::Elapsed> poll() {
    return deadline_ ? deadline_->poll() : std::nullopt;
  }
  void arm(const std::shared_ptr<base::async::Waker>& w) {
    if (deadline_) deadline_->arm(w);
  }
  void disarm() {
    if (deadline_) deadline_->disarm();
  }

 private:
  std::optional<base::async::Deadline> deadline_;
};
[[nodiscard]] OptionalDeadline sleep_until_optional(
    asio::any_io_executor ex, std::optional<std::chrono::steady_clock::time_point> deadline);

// The debounce task: one published generation per burst of events (see above); ends when the
// event channel closes or nobody receives the generation any more. Spawned by
// start_network_watch; public so that tests can feed it directly.
[[nodiscard]] asio::awaitable<void> network_change_task(
    std::chrono::nanoseconds quiet, std::chrono::nanoseconds max_delay,
    base::async::Receiver<std::monostate> events,
    base::async::watch::Sender<std::uint64_t> generation);

}  // namespace kesu::network
