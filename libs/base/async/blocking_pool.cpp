#include "base/async/blocking_pool.h"

#include <openssl/crypto.h>

#include <system_error>
#include <thread>

#include "base/thread_name.h"

namespace kesu::base::async {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive,
                           std::string thread_name)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->keep_alive = keep_alive;
  state_->thread_name = std::move(thread_name);
}

BlockingPool::~BlockingPool() {
  shutdown();
}

void BlockingPool::submit(Job job) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.shutdown) {
    lock.unlock();
    return;  // `job` is dropped here, outside the lock
  }
  s.queue.push_back(std::move(job));
  if (s.idle > 0) {
    --s.idle;
    ++s.wakeups;
    s.work_cv.notify_one();
    return;
  }
  if (s.threads >= s.max_threads) return;
  ++s.threads;
  try {
    std::thread(&BlockingPool::worker, state_).detach();
  } catch (const std::system_error&) {
    --s.threads;
    if (s.threads == 0) {  // nobody would ever run it
      Job dropped = std::move(s.queue.back());
      s.queue.pop_back();
      lock.unlock();
    }
  }
}

void BlockingPool::worker(std::shared_ptr<State> state) {
  State& s = *state;
  set_current_thread_name(s.thread_name);
  std::unique_lock lock(s.mutex);
  for (;;) {
    while (!s.queue.empty()) {
      Job job = std::move(s.queue.front());
      s.queue.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // the job's captures are released outside the lock
      lock.lock();
    }
    if (s.shutdown) break;
    ++s.idle;
    const auto deadline = std::chrono::steady_clock::now() + s.keep_alive;
    bool woken = false;
    for (;;) {
      if (s.wakeups > 0) {
        --s.wakeups;  // the submitter already took this thread off the idle count
        woken = true;
        break;
      }
      if (s.shutdown) break;
      if (s.work_cv.wait_until(lock, deadline) == std::cv_status::timeout && s.wakeups == 0) break;
    }
    if (!woken) {
      --s.idle;
      break;
    }
  }
  // OpenSSL frees a thread's state (its error queue) from a thread-exit handler, which runs after
  // this function and no longer runs once the process has begun to end. A pool thread frees it
  // while it still counts, so that nothing of it is left when shutdown() returns and the
  // program ends.
  lock.unlock();
  OPENSSL_thread_stop();
  lock.lock();
  if (--s.threads == 0) s.gone_cv.notify_all();
}

void BlockingPool::shutdown() {
  State& s = *state_;
  std::deque<Job> dropped;
  std::unique_lock lock(s.mutex);
  s.shutdown = true;
  dropped.swap(s.queue);
  s.work_cv.notify_all();
  s.gone_cv.wait(lock, [&] { return s.threads == 0; });
  lock.unlock();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

}  // namespace kesu::base::async
