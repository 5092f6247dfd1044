// A thread's event loop, for the operating-system threads that wait for platform callbacks (the
// display reconfiguration watcher, the hotkey tap, the network watcher): sources signalled from
// other threads, repeating timers, callbacks queued to the loop's thread, and a stop that any
// thread may ask for. One implementation serves every backend.
//
//   auto loop = RunLoop::current();                  // the calling thread's loop
//   auto keep = std::make_shared<RunLoop::Source>();  // an empty source: something to wait on
//   loop->add_source(keep);
//   report(loop);                                    // another thread will call loop->stop()
//   loop->run();                                     // returns once stopped
//   loop->remove_source(keep);
//
// Like the system's run loops: run() returns at once when the loop has no source and no timer,
// and a stop() that arrives while the loop is not running makes the next run() return at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kesu::platform {

class RunLoop {
 public:
  // A version-0 source: signal() marks it from any thread; the loop performs it on its own
  // thread on its next pass (wake() the loop to make that pass happen now).
  class Source {
   public:
    explicit Source(std::function<void()> perform = {}) : perform_(std::move(perform)) {}
    void signal();

   private:
    friend class RunLoop;
    std::mutex mutex_;
    bool signalled_ = false;
    std::function<void()> perform_;
  };
  using TimerId = std::uint64_t;

  // The calling thread's loop, made on first use; it lives as long as the thread or a holder.
  [[nodiscard]] static std::shared_ptr<RunLoop> current();

  void add_source(std::shared_ptr<Source> source);
  void remove_source(const std::shared_ptr<Source>& source);
  // Fires every `interval` on the loop's thread, the first time one interval from now.
  TimerId add_timer(std::chrono::steady_clock::duration interval, std::function<void()> fire);
  void remove_timer(TimerId id);
  // Runs `block` once on the loop's thread, on its next pass, and wakes it. Any thread.
  void perform(std::function<void()> block);

  // Runs the loop on its own thread until stop().
  void run();
  // Any thread.
  void stop();
  void wake();

 private:
  struct Timer {
    TimerId id;
    std::chrono::steady_clock::duration interval;
    std::chrono::steady_clock::time_point next;
    std::function<void()> fire;
  };

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Source>> sources_;
  std::vector<Timer> timers_;
  std::vector<std::function<void()>> performs_;
  TimerId next_timer_ = 1;
  bool stop_pending_ = false;
  bool woken_ = false;
};

}  // namespace kesu::platform
