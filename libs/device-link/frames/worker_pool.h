// Worker threads for the frame encoders: one image is cut into parts (PNG bands, JPEG stripe
// runs) that the calling thread and some workers take one at a time until none is left.
//
//   worker_pool::Pool& pool = worker_pool::shared();       // started once, lives with the process
//   pool.run(parts, pool.threads(), [&](std::uint32_t i, unsigned seat) { encode_part(i, seat); });
//
//   worker_pool::run_on_own_threads(parts, 3, [&](std::uint32_t i, unsigned) { encode_part(i); });
//
// The first form hands the parts to a pool's sleeping workers; the second starts threads that
// live for the call only. Either way the caller works on its own parts too, so a call finishes
// even when every worker is busy with other callers' images, and several threads may call run()
// on one pool at once. A part that throws (out of memory) does not end its thread: the exception
// reaches the caller once every part has finished.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace kesu::device_link::worker_pool {

// What one call runs: part(fn, i, seat).
struct Parts {
  void (*call)(const void* fn, std::uint32_t i, unsigned seat);
  const void* fn;
  std::uint32_t count;

  template <class Part>
  static Parts of(std::uint32_t count, const Part& part) {
    return {[](const void* fn, std::uint32_t i, unsigned seat) {
              (*static_cast<const Part*>(fn))(i, seat);
            },
            &part, count};
  }
};

struct Job;  // one call's parts and their progress (worker_pool.cpp)

class Pool {
 public:
  // Starts up to `threads` worker threads; fewer when the system refuses to start more.
  explicit Pool(unsigned threads);
  ~Pool();  // wakes and joins every worker; no run() may be in progress
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The worker threads running (the calling thread of run() comes on top).
  [[nodiscard]] unsigned threads() const noexcept { return static_cast<unsigned>(threads_.size()); }

  // Calls part(i, seat) for i = 0 … count - 1, each i exactly once and in no particular order,
  // on the calling thread (seat 0) and on at most `helpers` of the workers (seats 1 to helpers,
  // one per worker), so that each thread may keep its working memory in its seat's slot.
  // Returns when every part has finished; if parts threw, the exception of the lowest such part
  // is rethrown then.
  template <class Part>
  void run(std::uint32_t count, unsigned helpers, const Part& part) {
    run_parts(Parts::of(count, part), helpers);
  }

 private:
  void run_parts(const Parts& parts, unsigned helpers);
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;  // a job was queued, or the pool stops
  std::condition_variable left_;  // a worker left a job
  std::deque<Job*> open_;         // jobs that still take workers, oldest first
  bool stopping_ = false;
  std::vector<pthread_t> threads_;
};

// As Pool::run, on the calling thread and up to `helpers` threads started for this call and
// joined before it returns (fewer when the system refuses to start more).
void run_parts_on_own_threads(const Parts& parts, unsigned helpers);

template <class Part>
void run_on_own_threads(std::uint32_t count, unsigned helpers, const Part& part) {
  run_parts_on_own_threads(Parts::of(count, part), helpers);
}

// The process's pool for the frame encoders: one worker fewer than the cores this process may
// run on, at most 7, so that with the calling thread at most 8 threads encode one image. Started
// on first use and never stopped (its threads sleep between images).
[[nodiscard]] Pool& shared();

// The processors online, or 1 when the system does not say.
[[nodiscard]] unsigned processors_online() noexcept;

}  // namespace kesu::device_link::worker_pool
