// Time limits for the connection layer's asynchronous steps: an operation runs until it ends or
// its deadline passes, and loses the race cleanly (it is cancelled, and whatever it opened is
// closed) when the deadline comes first.
//
//   auto deadline = deadline_after(limit);                      // none: the limit cannot be added
//   auto r = co_await within(deadline, handshake(stream));      // nullopt: the deadline passed
//
// The operation must report its own failures as values; an exception from it (or the waiting
// task's own cancellation) is passed on.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <optional>

#include "base/async/waker.h"

namespace kesu::proxy {

namespace asio = base::async::asio;
using Clock = std::chrono::steady_clock;

// Now plus limit; none when that does not fit the clock (no deadline at all).
[[nodiscard]] inline std::optional<Clock::time_point> deadline_after(
    std::chrono::nanoseconds limit) {
  const auto now = Clock::now();
  if (limit < std::chrono::nanoseconds::zero()) return now;
  if (limit > Clock::time_point::max() - now) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

// The time left until the deadline, never negative.
[[nodiscard]] inline std::chrono::nanoseconds time_left(Clock::time_point deadline) {
  const auto now = Clock::now();
  return deadline > now ? std::chrono::nanoseconds(deadline - now)
                        : std::chrono::nanoseconds::zero();
}

// Throws operation_aborted when the calling coroutine has been cancelled.
inline asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

template <class T>
asio::awaitable<std::optional<T>> within(std::optional<Clock::time_point> deadline,
                                         asio::awaitable<T> op) {
  if (!deadline) co_return std::optional<T>(co_await std::move(op));
  if (Clock::now() >= *deadline) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(inner));
  };
  asio::steady_timer timer(ex, *deadline);
  auto [order, error, value, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, wrapped(std::move(op)), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_await throw_if_cancelled();
  if (order[0] == 0) {
    if (error) std::rethrow_exception(error);
    co_return std::move(value);
  }
  if (timer_error) throw boost::system::system_error(timer_error);
  co_return std::nullopt;
}

}  // namespace kesu::proxy
