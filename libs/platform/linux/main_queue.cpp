// The main queue: a FIFO of work items guarded by one mutex, drained by run() on the main thread.
#include "platform/main_queue.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>

namespace kesu::platform::main_queue {
namespace {

struct Queue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::pair<Work, void*>> work;
  bool stop_pending = false;
  bool terminate_pending = false;
};

// Never destroyed: other threads may post while the process exits.
Queue& queue() {
  static auto* q = new Queue;
  return *q;
}

}  // namespace

void post(Work work, void* context) {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  q.work.emplace_back(work, context);
  q.cv.notify_all();
}

void run() {
  Queue& q = queue();
  std::unique_lock lock(q.mutex);
  for (;;) {
    if (q.terminate_pending) {
      lock.unlock();
      std::exit(0);
    }
    if (q.stop_pending) {
      q.stop_pending = false;
      return;
    }
    if (!q.work.empty()) {
      const auto [work, context] = q.work.front();
      q.work.pop_front();
      lock.unlock();
      work(context);
      lock.lock();
      continue;
    }
    q.cv.wait(lock);
  }
}

void stop() {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  q.stop_pending = true;
  q.cv.notify_all();
}

void terminate() {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  q.terminate_pending = true;
  q.cv.notify_all();
}

bool on_main_thread() noexcept {
  return ::syscall(SYS_gettid) == ::getpid();
}

}  // namespace kesu::platform::main_queue
