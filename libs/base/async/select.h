// Waiting on one or several things at once, cancel-safely.
//
// A branch is something that can be tried without waiting (poll), that can be told whom to wake
// when trying again may succeed (arm), and that forgets that party again (disarm). Receiving from
// a channel, a watch change, a Notify, a task's end and a deadline are branches; each is also an
// awaitable on its own:
//
//   std::optional<Msg> m = co_await rx.recv();
//   auto which = co_await select(rx.recv(), stop.changed(), sleep_for(ex, 5s));
//   switch (which.index()) {
//     case 0: handle(std::get<0>(which)); break;   // std::optional<Msg>
//     case 1: ...                                   // std::expected<void, watch::Closed>
//     case 2: ...                                   // Elapsed
//   }
//
// `select` tries the branches in turn from a uniformly random start (so a busy branch cannot
// starve the others), and completes with the first that is ready, as the variant alternative of
// that branch's index. A branch that loses consumed nothing: polling is synchronous and only the
// winner's poll took its value. Aborting the waiting task ends the wait at once (it then throws
// operation_aborted, which unwinds the task; Task::join reports it as aborted).
//
// Operating-system threads wait with blocking_wait(branch).
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <random>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/async/waker.h"

namespace kesu::base::async {

// The branch protocol, for whoever adds a branch type (derive from AwaitableBranch<Self, Output>
// to make it awaitable alone):
//   - poll(): tries once without waiting; on success it has taken the value (and must not be
//     polled for it again). Called on the waiting task's strand, or the waiting thread.
//   - arm(w): from now on, every change that may make poll succeed calls w->wake() (from any
//     thread). Called before a poll round, possibly more than once with the same waker.
//   - disarm(): forgets the waker; called once when the wait ends, won, lost or aborted, and
//     before the waiting task resumes. The branch must also disarm when destroyed armed.
template <class B>
concept Branch = std::move_constructible<B> && requires(B& b, const std::shared_ptr<Waker>& w) {
  typename B::Output;
  { b.poll() } -> std::same_as<std::optional<typename B::Output>>;
  b.arm(w);
  b.disarm();
};

namespace detail {

// Uniform in [0, n), n > 0.
std::size_t random_start(std::size_t n);

template <class Tuple, class F, std::size_t... I>
void for_each_index(Tuple& t, F&& f, std::index_sequence<I...>) {
  (f(std::get<I>(t)), ...);
}

// Polls every branch once, starting at `start`; the first ready one is stored in `out`.
template <class Result, class... Bs>
bool poll_round(std::tuple<Bs...>& branches, std::size_t start, std::optional<Result>& out) {
  constexpr std::size_t n = sizeof...(Bs);
  bool done = false;
  for (std::size_t k = 0; k < n && !done; ++k) {
    const std::size_t which = (start + k) % n;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((which == I ? (void)([&] {
         if (auto v = std::get<I>(branches).poll()) {
           out.emplace(std::in_place_index<I>, std::move(*v));
           done = true;
         }
       }())
                   : (void)0),
       ...);
    }
    (std::index_sequence_for<Bs...>{});
  }
  return done;
}

template <class Handler, class Result, class... Bs>
class SelectState : public std::enable_shared_from_this<SelectState<Handler, Result, Bs...>> {
 public:
  SelectState(Handler h, std::tuple<Bs...> b)
      : handler_(std::move(h)),
        branches_(std::move(b)),
        slot_(asio::get_associated_cancellation_slot(handler_)) {}
  ~SelectState() { release_branches(); }

  void start() {
    std::optional<Result> out;
    if (poll_round(*branches_, random_start(sizeof...(Bs)), out))
      return finish_posted(std::move(*out));
    arm_all();
    if (poll_round(*branches_, random_start(sizeof...(Bs)), out))
      return finish_posted(std::move(*out));
    park();
  }

 private:
  void park() {
    auto self = this->shared_from_this();
    auto resume = [self](error_code ec) { self->resume(ec); };
    waker_->park(asio::bind_cancellation_slot(
        slot_, asio::bind_executor(asio::get_associated_executor(handler_), std::move(resume))));
  }

  void resume(error_code ec) {
    if (slot_.is_connected()) slot_.clear();
    std::optional<Result> out;
    if (!ec && !poll_round(*branches_, random_start(sizeof...(Bs)), out)) return park();
    // The handler may resume the waiting coroutine at once, which may destroy what the branches
    // point to (a receiver, a Notify): the branches go first.
    release_branches();
    if (ec) return std::move(handler_)(ec, Result{});
    std::move(handler_)(error_code{}, std::move(*out));
  }

  void finish_posted(Result r) {
    release_branches();
    auto ex = asio::get_associated_executor(handler_);
    asio::post(ex, [h = std::move(handler_), r = std::move(r)]() mutable {
      std::move(h)(error_code{}, std::move(r));
    });
  }

  void arm_all() {
    armed_ = true;
    for_each_index(
        *branches_, [&](auto& b) { b.arm(waker_); }, std::index_sequence_for<Bs...>{});
  }
  void release_branches() {
    if (!branches_) return;
    if (armed_)
      for_each_index(
          *branches_, [](auto& b) { b.disarm(); }, std::index_sequence_for<Bs...>{});
    armed_ = false;
    branches_.reset();
  }

  Handler handler_;
  std::optional<std::tuple<Bs...>> branches_;
  asio::cancellation_slot slot_;
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  bool armed_ = false;
};

}  // namespace detail

// The awaitable operation of a select over the branches Bs.
template <Branch... Bs>
class SelectOp {
 public:
  using Result = std::variant<typename Bs::Output...>;
  static_assert(sizeof...(Bs) > 0);
  static_assert(std::is_default_constructible_v<std::variant_alternative_t<0, Result>>,
                "the first branch's output must be default-constructible");

  explicit SelectOp(Bs... bs) : branches_(std::move(bs)...) {}

  template <class Token>
  requires asio::completion_token_for<Token, void(error_code, Result)>
  auto operator()(Token&& token) && {
    return asio::async_initiate<Token, void(error_code, Result)>(
        [](auto handler, std::tuple<Bs...> branches) {
          using H = decltype(handler);
          auto state = std::make_shared<detail::SelectState<H, Result, Bs...>>(std::move(handler),
                                                                               std::move(branches));
          state->start();
        },
        token, std::move(branches_));
  }

 private:
  std::tuple<Bs...> branches_;
};

template <Branch... Bs>
[[nodiscard]] SelectOp<Bs...> select(Bs... bs) {
  return SelectOp<Bs...>(std::move(bs)...);
}

// Base of every branch type: makes `co_await branch` wait for that branch alone.
template <class Derived, class Out>
class AwaitableBranch {
 public:
  using Output = Out;
  template <class Token>
  requires asio::completion_token_for<Token, void(error_code, Out)>
  auto operator()(Token&& token) && {
    static_assert(std::is_default_constructible_v<Out>,
                  "awaited outputs must be default-constructible");
    return asio::async_initiate<Token, void(error_code, Out)>(
        [](auto handler, Derived branch) {
          auto ex = asio::get_associated_executor(handler);
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto adapt = [h = std::move(handler)](error_code ec, std::variant<Out> v) mutable {
            std::move(h)(ec, std::move(std::get<0>(v)));
          };
          using A = decltype(adapt);
          struct Adapter {  // keeps the handler's executor and cancellation slot visible
            A a;
            using executor_type = asio::associated_executor_t<decltype(handler)>;
            using cancellation_slot_type = asio::associated_cancellation_slot_t<decltype(handler)>;
            executor_type ex;
            cancellation_slot_type slot;
            executor_type get_executor() const noexcept { return ex; }
            cancellation_slot_type get_cancellation_slot() const noexcept { return slot; }
            void operator()(error_code ec, std::variant<Out> v) { a(ec, std::move(v)); }
          };
          Adapter ad{std::move(adapt), ex, slot};
          auto state = std::make_shared<detail::SelectState<Adapter, std::variant<Out>, Derived>>(
              std::move(ad), std::tuple<Derived>(std::move(branch)));
          state->start();
        },
        token, std::move(static_cast<Derived&>(*this)));
  }
};

// Waits for one branch from an operating-system thread (never from a task: it blocks the thread).
template <Branch B>
typename B::Output blocking_wait(B b) {
  if (auto v = b.poll()) return std::move(*v);
  auto waker = std::make_shared<Waker>();
  b.arm(waker);
  for (;;) {
    if (auto v = b.poll()) {
      b.disarm();
      return std::move(*v);
    }
    waker->wait_blocking();
  }
}

// The output of a deadline and of a Notify.
struct Elapsed {};

// A branch ready once the steady clock reaches a time point. The executor must be the waiting
// task's own (co_await asio::this_coro::executor), so that the timer is only touched there.
class Deadline : public AwaitableBranch<Deadline, Elapsed> {
 public:
  Deadline(asio::any_io_executor ex, std::chrono::steady_clock::time_point at)
      : ex_(std::move(ex)), at_(at) {}
  Deadline(Deadline&&) noexcept = default;
  Deadline& operator=(Deadline&&) noexcept = default;
  ~Deadline() { disarm(); }

  std::optional<Elapsed> poll() {
    if (std::chrono::steady_clock::now() >= at_) return Elapsed{};
    return std::nullopt;
  }
  void arm(const std::shared_ptr<Waker>& w) {
    if (timer_) return;
    timer_ = std::make_unique<asio::steady_timer>(ex_, at_);
    timer_->async_wait([w](error_code) { w->wake(); });
  }
  void disarm() {
    if (timer_) timer_->cancel();
    timer_.reset();
  }

 private:
  asio::any_io_executor ex_;
  std::chrono::steady_clock::time_point at_;
  std::unique_ptr<asio::steady_timer> timer_;
};

[[nodiscard]] inline Deadline sleep_until(asio::any_io_executor ex,
                                          std::chrono::steady_clock::time_point at) {
  return Deadline(std::move(ex), at);
}
[[nodiscard]] inline Deadline sleep_for(asio::any_io_executor ex,
                                        std::chrono::steady_clock::duration d) {
  return Deadline(std::move(ex), std::chrono::steady_clock::now() + d);
}

}  // namespace kesu::base::async
