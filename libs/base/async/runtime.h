// The asynchronous runtime of a program: an Asio io_context run by worker threads (one per
// processor unless told otherwise), where tasks (C++20 coroutines, asio::awaitable) run, each on
// its own strand, and a blocking pool for work that would hold a worker thread.
// A task that wakes often while nothing else happens (a periodic tick) can instead have a thread
// of its own: each of its wakes then wakes that one thread, where on the workers every completion
// is handed from thread to thread and wakes several.
//
//   auto rt = Runtime::create();                       // the text of the system error on failure
//   if (!rt) return fail(rt.error());
//   Task<void> t = (*rt)->spawn(serve(**rt));          // serve may spawn more through the Runtime&
//   auto n = co_await (*rt)->spawn_blocking([] { return list_files(); }).join();
//   auto end = (*rt)->block_on(run_agent(**rt));       // from the main thread
//   Task<void> s = (*rt)->spawn_on_own_thread(tick(**rt), "supervisor");
//
// Tasks wait with the branches of select.h, channel.h, watch.h, notify.h and task.h, with Asio's
// own operations (timers, sockets), and on each other. shutdown() (also run by the destructor)
// aborts every task still running, waits until each has unwound, stops the worker threads, skips
// blocking jobs that have not started and waits for those that have.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/async/blocking_pool.h"
#include "base/async/task.h"
#include "base/thread_name.h"

namespace kesu::base::async {

class Runtime {
 public:
  struct Options {
    std::size_t worker_threads = 0;  // 0: one per processor the system reports
    std::size_t max_blocking_threads = 512;
    std::chrono::milliseconds blocking_keep_alive{10'000};
  };

  // Starts the worker threads; the error is the system's text when one cannot start.
  [[nodiscard]] static std::expected<std::unique_ptr<Runtime>, std::string> create(Options options);
  [[nodiscard]] static std::expected<std::unique_ptr<Runtime>, std::string> create() {
    return create(Options{});
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  [[nodiscard]] asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts the coroutine on a strand of its own.
  template <class T>
  Task<T> spawn(asio::awaitable<T> work);

  // Starts the coroutine on a thread of its own, named `name`, which runs nothing else and ends
  // with it; the task waits, spawns and is aborted like any other. When that thread cannot start,
  // the task runs on the workers.
  template <class T>
  Task<T> spawn_on_own_thread(asio::awaitable<T> work, std::string_view name);

  // Runs f() on the blocking pool.
  template <class F>
  Task<std::invoke_result_t<F&>> spawn_blocking(F f);

  // Runs the coroutine as a task and blocks the calling thread (not a worker) until it ends.
  template <class T>
  std::expected<T, TaskError> block_on(asio::awaitable<T> work) {
    return spawn(std::move(work)).blocking_join();
  }

  void shutdown();

  [[nodiscard]] std::size_t worker_count() const { return workers_.size(); }
  [[nodiscard]] std::size_t blocking_thread_count() const { return pool_.thread_count(); }

 private:
  explicit Runtime(const Options& options);
  // Registers a live task so that shutdown can abort it; false once shutting down.
  bool track(std::uint64_t id, std::weak_ptr<detail::TaskBase> task);
  void untrack(std::uint64_t id);
  // Starts `work` on `ex` as the task of `state`, tracked for shutdown.
  template <class T>
  void start(std::shared_ptr<detail::TaskState<T>> state, asio::any_io_executor ex,
             asio::awaitable<T> work);

  // The context and thread of a task started on a thread of its own; the thread ends when the
  // task has (its context runs out of work), and is joined at shutdown.
  struct OwnThread {
    asio::io_context io{1};
    std::thread thread;
    ~OwnThread() {
      if (thread.joinable()) thread.join();
    }
  };

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
  BlockingPool pool_;
  std::mutex tasks_mutex_;
  std::condition_variable tasks_cv_;
  std::unordered_map<std::uint64_t, std::weak_ptr<detail::TaskBase>> tasks_;
  std::uint64_t next_id_ = 0;
  bool shutting_down_ = false;
  bool stopped_ = false;
  std::vector<std::unique_ptr<OwnThread>> own_threads_;  // under tasks_mutex_
};

template <class T>
void Runtime::start(std::shared_ptr<detail::TaskState<T>> state, asio::any_io_executor ex,
                    asio::awaitable<T> work) {
  using State = detail::TaskState<T>;
  state->set_strand(ex);
  std::uint64_t id;
  {
    std::lock_guard lock(tasks_mutex_);
    id = next_id_++;
  }
  if (!track(id, state)) {
    state->finish(typename State::Result(std::unexpect, TaskError{TaskError::Kind::aborted, {}}));
    return;
  }
  auto done = [this, id, state](std::exception_ptr e, auto... value) {
    if constexpr (std::is_void_v<T>) {
      state->finish(e ? typename State::Result(std::unexpect, state->error_for(e))
                      : typename State::Result());
    } else {
      std::optional<T> v;
      if (!e) v.emplace(std::move(value)...);
      state->finish_from(e, std::move(v));
    }
    untrack(id);
  };
  asio::co_spawn(ex, std::move(work), asio::bind_cancellation_slot(state->slot(), std::move(done)));
}

template <class T>
Task<T> Runtime::spawn(asio::awaitable<T> work) {
  auto state = std::make_shared<detail::TaskState<T>>(detail::TaskState<T>::Kind::coroutine);
  start(state, asio::make_strand(io_.get_executor()), std::move(work));
  return Task<T>(state);
}

template <class T>
Task<T> Runtime::spawn_on_own_thread(asio::awaitable<T> work, std::string_view name) {
  auto own = std::make_unique<OwnThread>();
  // Kept running until the task is on it: then the task's own work keeps it.
  auto started = asio::make_work_guard(own->io);
  try {
    own->thread = std::thread([io = &own->io, name = std::string(name)] {
      set_current_thread_name(name);
      io->run();
    });
  } catch (const std::system_error&) {
    return spawn(std::move(work));
  }
  auto state = std::make_shared<detail::TaskState<T>>(detail::TaskState<T>::Kind::coroutine);
  start(state, own->io.get_executor(), std::move(work));
  started.reset();
  std::lock_guard lock(tasks_mutex_);
  own_threads_.push_back(std::move(own));
  return Task<T>(state);
}

template <class F>
Task<std::invoke_result_t<F&>> Runtime::spawn_blocking(F f) {
  using T = std::invoke_result_t<F&>;
  using State = detail::TaskState<T>;
  auto state = std::make_shared<State>(State::Kind::blocking);
  // Reports aborted when dropped without running (shutdown, abort before start).
  struct Job {
    std::shared_ptr<State> state;
    F f;
    bool ran = false;
    Job(std::shared_ptr<State> s, F fn) : state(std::move(s)), f(std::move(fn)) {}
    Job(Job&& o) noexcept
        : state(std::move(o.state)), f(std::move(o.f)), ran(std::exchange(o.ran, true)) {}
    ~Job() {
      if (!ran && state)
        state->finish(
            typename State::Result(std::unexpect, TaskError{TaskError::Kind::aborted, {}}));
    }
    void operator()() {
      if (!state->begin_blocking()) return;
      ran = true;
      try {
        if constexpr (std::is_void_v<T>) {
          f();
          state->finish(typename State::Result());
        } else {
          state->finish(typename State::Result(f()));
        }
      } catch (...) {
        state->finish(typename State::Result(
            std::unexpect,
            TaskError{TaskError::Kind::failed, detail::exception_text(std::current_exception())}));
      }
    }
  };
  pool_.submit(Job(state, std::move(f)));
  return Task<T>(state);
}

}  // namespace kesu::base::async
