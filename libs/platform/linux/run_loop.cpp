#include "platform/run_loop.h"

#include <algorithm>

namespace kesu::platform {

void RunLoop::Source::signal() {
  std::lock_guard lock(mutex_);
  signalled_ = true;
}

std::shared_ptr<RunLoop> RunLoop::current() {
  thread_local std::shared_ptr<RunLoop> loop = std::make_shared<RunLoop>();
  return loop;
}

void RunLoop::add_source(std::shared_ptr<Source> source) {
  std::lock_guard lock(mutex_);
  sources_.push_back(std::move(source));
}

void RunLoop::remove_source(const std::shared_ptr<Source>& source) {
  std::lock_guard lock(mutex_);
  std::erase(sources_, source);
}

RunLoop::TimerId RunLoop::add_timer(std::chrono::steady_clock::duration interval,
                                    std::function<void()> fire) {
  std::lock_guard lock(mutex_);
  const TimerId id = next_timer_++;
  timers_.push_back({id, interval, std::chrono::steady_clock::now() + interval, std::move(fire)});
  cv_.notify_all();
  return id;
}

void RunLoop::remove_timer(TimerId id) {
  std::lock_guard lock(mutex_);
  std::erase_if(timers_, [&](const Timer& t) { return t.id == id; });
}

void RunLoop::perform(std::function<void()> block) {
  std::lock_guard lock(mutex_);
  performs_.push_back(std::move(block));
  cv_.notify_all();
}

void RunLoop::stop() {
  std::lock_guard lock(mutex_);
  stop_pending_ = true;
  cv_.notify_all();
}

void RunLoop::wake() {
  std::lock_guard lock(mutex_);
  woken_ = true;
  cv_.notify_all();
}

void RunLoop::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stop_pending_) {
      stop_pending_ = false;
      return;
    }
    if (sources_.empty() && timers_.empty() && performs_.empty()) return;

    // One pass: queued blocks, signalled sources, due timers; each run without the lock.
    std::vector<std::function<void()>> work;
    work.swap(performs_);
    for (const auto& s : sources_) {
      std::lock_guard source_lock(s->mutex_);
      if (s->signalled_) {
        s->signalled_ = false;
        if (s->perform_) work.push_back(s->perform_);
      }
    }
    const auto now = std::chrono::steady_clock::now();
    for (auto& t : timers_) {
      if (t.next <= now) {
        work.push_back(t.fire);
        t.next = std::max(t.next + t.interval, now);
      }
    }
    if (!work.empty()) {
      lock.unlock();
      for (auto& w : work) w();
      lock.lock();
      continue;
    }

    auto next = std::chrono::steady_clock::time_point::max();
    for (const auto& t : timers_) next = std::min(next, t.next);
    auto ready = [&] { return stop_pending_ || woken_ || !performs_.empty(); };
    if (next == std::chrono::steady_clock::time_point::max()) {
      cv_.wait(lock, ready);
    } else {
      cv_.wait_until(lock, next, ready);
    }
    woken_ = false;
  }
}

}  // namespace kesu::platform
