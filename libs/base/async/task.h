// Task<T>: the handle of work started by Runtime::spawn (a coroutine) or Runtime::spawn_blocking
// (a function on the blocking pool). Dropping the handle lets the work run on, detached.
//
// abort() asks the work to stop: a coroutine unwinds at its next suspension point (every wait of
// this library ends at once, and so do Asio's timers and sockets); blocking work that has not
// started is skipped, started blocking work runs to its end. join() waits for the end and gives
// the result, or TaskError: aborted, or failed with the text of the exception that ended it.
//
//   Task<int> t = rt.spawn(compute());
//   t.abort();
//   std::expected<int, TaskError> r = co_await t.join();   // or t.blocking_join() from a thread
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/async/select.h"

namespace kesu::base::async {

struct TaskError {
  enum class Kind { aborted, failed };
  Kind kind;
  std::string message;  // for failed: what the exception said
  friend bool operator==(const TaskError&, const TaskError&) = default;
};

namespace detail {

std::string exception_text(const std::exception_ptr& e);

// What every task state offers the runtime, which aborts what is left at shutdown.
class TaskBase {
 public:
  virtual ~TaskBase() = default;
  virtual void abort() = 0;
};

template <class T>
class TaskState final : public TaskBase, public std::enable_shared_from_this<TaskState<T>> {
 public:
  using Result = std::expected<T, TaskError>;
  enum class Kind { coroutine, blocking };

  explicit TaskState(Kind k) : kind_(k) {}

  // Coroutine tasks: the strand they run on and the signal that cancels them.
  void set_strand(asio::any_io_executor strand) { strand_ = std::move(strand); }
  asio::cancellation_slot slot() { return signal_.slot(); }

  void abort() override {
    {
      std::lock_guard lock(mutex_);
      if (finished_ || abort_requested_) return;
      abort_requested_ = true;
    }
    if (kind_ == Kind::coroutine) {
      asio::post(strand_, [self = this->shared_from_this()] {
        // On the task's strand, as its completion is: a finished task is not touched again.
        if (!self->is_finished()) self->signal_.emit(asio::cancellation_type::terminal);
      });
    }
  }
  // Blocking tasks: false when the job was aborted before it started (it must not run).
  bool begin_blocking() {
    std::lock_guard lock(mutex_);
    started_ = true;
    return !abort_requested_;
  }
  // The end of a coroutine: its exception, if any, decides between failed and aborted.
  void finish_from(std::exception_ptr e, std::optional<T>&& value) requires(!std::is_void_v<T>) {
    if (e) return finish(Result(std::unexpect, error_for(e)));
    finish(Result(std::move(*value)));
  }
  void finish(Result r) {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    result_.emplace(std::move(r));
    wakers_.wake_all();
  }
  TaskError error_for(const std::exception_ptr& e) {
    std::lock_guard lock(mutex_);
    if (abort_requested_) return {TaskError::Kind::aborted, {}};
    return {TaskError::Kind::failed, exception_text(e)};
  }
  bool is_finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }

  std::optional<Result> poll() {
    std::lock_guard lock(mutex_);
    if (!result_) return std::nullopt;
    Result r = std::move(*result_);
    result_.reset();
    result_.emplace(std::unexpect, TaskError{TaskError::Kind::failed, "task result already taken"});
    return r;
  }
  void arm(const std::shared_ptr<Waker>& w) {
    std::lock_guard lock(mutex_);
    wakers_.add(w);
  }
  void disarm(const std::shared_ptr<Waker>& w) {
    std::lock_guard lock(mutex_);
    wakers_.remove(w);
  }

 private:
  const Kind kind_;
  asio::any_io_executor strand_;
  asio::cancellation_signal signal_;
  std::mutex mutex_;
  bool abort_requested_ = false;
  bool started_ = false;
  bool finished_ = false;
  std::optional<Result> result_;
  WakerList wakers_;
};

}  // namespace detail

template <class T>
class Task {
 public:
  using Result = std::expected<T, TaskError>;

  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}

  // A request; see above. Harmless on a finished task.
  void abort() const {
    if (state_) state_->abort();
  }
  [[nodiscard]] bool is_finished() const { return state_ && state_->is_finished(); }

  class Join : public AwaitableBranch<Join, Result> {
   public:
    explicit Join(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}
    Join(Join&&) noexcept = default;
    ~Join() { disarm(); }
    std::optional<Result> poll() { return state_->poll(); }
    void arm(const std::shared_ptr<Waker>& w) {
      waker_ = w;
      state_->arm(w);
    }
    void disarm() {
      if (state_ && waker_) state_->disarm(waker_);
      waker_.reset();
    }

   private:
    std::shared_ptr<detail::TaskState<T>> state_;
    std::shared_ptr<Waker> waker_;
  };
  // The task's result; taken once (a second join gives failed "task result already taken").
  [[nodiscard]] Join join() const { return Join(state_); }
  Result blocking_join() const { return blocking_wait(join()); }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

}  // namespace kesu::base::async
