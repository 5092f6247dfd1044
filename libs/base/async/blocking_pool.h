// The pool of operating-system threads for blocking work (file and clipboard tools, image
// encoding, monitor listing): it starts a thread when a job arrives and every thread is busy, up
// to a maximum (512 for the agent), and lets a thread go after it has been idle for the
// keep-alive time. Jobs beyond the maximum wait in arrival order.
//
// Used through Runtime::spawn_blocking, which wraps a job so that its task learns the result.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kesu::base::async {

class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive,
               std::string thread_name);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();  // shutdown()

  // Queues the job. After shutdown, or when no thread can be started at all, the job is dropped
  // without running (a spawn_blocking job then reports that it was aborted).
  void submit(Job job);

  // Drops the jobs that have not started and waits for the running ones to finish.
  void shutdown();

  [[nodiscard]] std::size_t thread_count() const;

 private:
  // Shared with the (detached) threads, so that a thread ending after shutdown() returned still
  // touches live memory.
  struct State {
    std::size_t max_threads;
    std::chrono::milliseconds keep_alive;
    std::string thread_name;
    std::mutex mutex;
    std::condition_variable work_cv;
    std::condition_variable gone_cv;
    std::deque<Job> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;     // idle threads not yet handed a wake-up
    std::size_t wakeups = 0;  // wake-ups handed to idle threads and not yet taken
    bool shutdown = false;
  };
  static void worker(std::shared_ptr<State> s);

  std::shared_ptr<State> state_;
};

}  // namespace kesu::base::async
