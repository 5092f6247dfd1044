#include "device-link/frames/worker_pool.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>

namespace kesu::device_link::worker_pool {

struct Job {
  explicit Job(const Parts& parts) : parts(parts), failures(parts.count) {}

  // Takes parts until none is left; a part's exception is kept for the caller.
  void take_parts(unsigned seat) noexcept {
    for (std::uint64_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < parts.count;) {
      try {
        parts.call(parts.fn, static_cast<std::uint32_t>(i), seat);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    }
  }

  // Once every part has finished.
  void rethrow_first_failure() const {
    for (const auto& failure : failures) {
      if (failure) std::rethrow_exception(failure);
    }
  }

  const Parts parts;
  std::atomic<std::uint64_t> next{0};        // the next part to hand out
  std::vector<std::exception_ptr> failures;  // one per part
  // A pool's bookkeeping, under its mutex.
  unsigned seated = 0;  // workers that joined
  unsigned seats = 0;   // workers that may still join
  unsigned inside = 0;  // workers taking its parts
};

namespace {

// Starts threads with a small stack (the encoders need a few kilobytes) and every signal
// blocked, so that signals reach the threads that expect them.
class ThreadStarter {
 public:
  ThreadStarter() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old_mask_);
    ready_ = ::pthread_attr_init(&attr_) == 0;
    if (ready_) ::pthread_attr_setstacksize(&attr_, 512 * 1024);
  }
  ~ThreadStarter() {
    if (ready_) ::pthread_attr_destroy(&attr_);
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  ThreadStarter(const ThreadStarter&) = delete;
  ThreadStarter& operator=(const ThreadStarter&) = delete;

  // False when the system refuses another thread.
  [[nodiscard]] bool start(pthread_t& thread, void* (*main)(void*), void* arg) {
    return ready_ && ::pthread_create(&thread, &attr_, main, arg) == 0;
  }

 private:
  sigset_t old_mask_;
  pthread_attr_t attr_;
  bool ready_ = false;
};

}  // namespace

Pool::Pool(unsigned threads) {
  threads_.reserve(threads);
  ThreadStarter starter;
  for (unsigned i = 0; i < threads; ++i) {
    pthread_t thread;
    auto main = [](void* pool) -> void* {
      static_cast<Pool*>(pool)->work();
      return nullptr;
    };
    if (!starter.start(thread, main, this)) break;
    threads_.push_back(thread);
  }
}

Pool::~Pool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (pthread_t thread : threads_) ::pthread_join(thread, nullptr);
}

void Pool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !open_.empty(); });
    if (stopping_) return;
    Job* job = open_.front();
    if (--job->seats == 0) open_.pop_front();
    ++job->inside;
    const unsigned seat = ++job->seated;
    lock.unlock();
    job->take_parts(seat);
    lock.lock();
    if (--job->inside == 0) left_.notify_all();
  }
}

void Pool::run_parts(const Parts& parts, unsigned helpers) {
  if (parts.count == 0) return;
  Job job(parts);
  helpers = std::min({helpers, threads(), parts.count - 1});
  if (helpers > 0) {
    {
      std::lock_guard lock(mutex_);
      open_.push_back(&job);
      job.seats = helpers;
    }
    for (unsigned i = 0; i < helpers; ++i) wake_.notify_one();
  }
  job.take_parts(0);  // the caller works too, and alone when no worker is free
  if (helpers > 0) {
    std::unique_lock lock(mutex_);
    if (job.seats > 0) std::erase(open_, &job);  // no latecomer may join a job about to end
    left_.wait(lock, [&job] { return job.inside == 0; });
  }
  job.rethrow_first_failure();
}

void run_parts_on_own_threads(const Parts& parts, unsigned helpers) {
  if (parts.count == 0) return;
  Job job(parts);
  helpers = std::min(helpers, parts.count - 1);
  struct Seat {
    Job* job;
    unsigned seat;
  };
  std::vector<Seat> seats;
  seats.reserve(helpers);
  std::vector<pthread_t> threads;
  threads.reserve(helpers);
  {
    ThreadStarter starter;
    for (unsigned s = 1; s <= helpers; ++s) {
      seats.push_back({&job, s});
      pthread_t thread;
      auto main = [](void* seat) -> void* {
        static_cast<Seat*>(seat)->job->take_parts(static_cast<Seat*>(seat)->seat);
        return nullptr;
      };
      if (!starter.start(thread, main, &seats.back())) break;
      threads.push_back(thread);
    }
  }
  job.take_parts(0);  // the caller takes what the threads have not taken yet
  for (pthread_t thread : threads) ::pthread_join(thread, nullptr);
  job.rethrow_first_failure();
}

unsigned processors_online() noexcept {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

Pool& shared() {
  static Pool* const pool = [] {
    // The cores this process may run on (taskset, cgroups' cpusets), else those online.
    unsigned cores = processors_online();
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
      cores = static_cast<unsigned>(CPU_COUNT(&set));
    // Never destroyed: a thread still encoding while the process exits must find it in place.
    return new Pool(std::min(cores, 8u) - 1);
  }();
  return *pool;
}

}  // namespace kesu::device_link::worker_pool
