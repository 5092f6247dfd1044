#include "base/async/waker.h"

#include <algorithm>

namespace kesu::base::async {

void Waker::wake() {
  std::unique_lock lock(mutex_);
  if (parked_) {
    auto parked = std::move(parked_);
    parked_ = nullptr;
    lock.unlock();
    parked(error_code{});
    return;
  }
  pending_ = true;
  cv_.notify_all();
}

void Waker::wait_blocking() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return pending_; });
  pending_ = false;
}

void Waker::cancel() {
  std::unique_lock lock(mutex_);
  if (!parked_) return;  // already woken: the wake wins, the caller sees the cancellation later
  auto parked = std::move(parked_);
  parked_ = nullptr;
  lock.unlock();
  parked(asio::error::operation_aborted);
}

void WakerList::add(const std::shared_ptr<Waker>& w) {
  if (std::ranges::find(wakers_, w) == wakers_.end()) wakers_.push_back(w);
}

void WakerList::remove(const std::shared_ptr<Waker>& w) {
  std::erase(wakers_, w);
}

void WakerList::wake_all() const {
  for (const auto& w : wakers_) w->wake();
}

}  // namespace kesu::base::async
