#include "base/async/semaphore.h"

namespace kesu::base::async {

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    semaphore_ = std::exchange(other.semaphore_, nullptr);
  }
  return *this;
}

void Permit::release() {
  if (auto* s = std::exchange(semaphore_, nullptr)) s->give_back();
}

Semaphore::Acquire Semaphore::acquire() {
  return Acquire(*this);
}

std::optional<Permit> Semaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (available_ == 0 || !queue_.empty()) return std::nullopt;
  --available_;
  return Permit(this);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

void Semaphore::give_back() {
  std::lock_guard lock(mutex_);
  give_back_locked();
}

void Semaphore::give_back_locked() {
  if (queue_.empty()) {
    ++available_;
    return;
  }
  auto w = std::move(queue_.front());
  queue_.pop_front();
  w->queued = false;
  w->granted = true;
  if (w->waker) w->waker->wake();
}

std::optional<Permit> Semaphore::Acquire::poll() {
  auto& s = *semaphore_;
  std::lock_guard lock(s.mutex_);
  if (done_) return std::nullopt;
  if (waiter_->granted) {
    waiter_->granted = false;
  } else if (s.available_ > 0 && (s.queue_.empty() || s.queue_.front() == waiter_)) {
    // A permit given back between this waiter's first poll and its arming lies free with the
    // waiter first in line.
    if (waiter_->queued) {
      s.queue_.pop_front();
      waiter_->queued = false;
    }
    --s.available_;
  } else {
    return std::nullopt;
  }
  done_ = true;
  return Permit(&s);
}

void Semaphore::Acquire::arm(const std::shared_ptr<Waker>& w) {
  auto& s = *semaphore_;
  std::lock_guard lock(s.mutex_);
  armed_ = true;
  waiter_->waker = w;
  if (!done_ && !waiter_->queued && !waiter_->granted) {
    s.queue_.push_back(waiter_);
    waiter_->queued = true;
  }
}

void Semaphore::Acquire::disarm() {
  if (!semaphore_ || !armed_) return;
  auto& s = *semaphore_;
  std::lock_guard lock(s.mutex_);
  armed_ = false;
  if (waiter_->queued) {
    s.queue_.remove(waiter_);
    waiter_->queued = false;
  }
  waiter_->waker.reset();
  if (waiter_->granted) {  // handed a permit it never took: the next waiter gets it
    waiter_->granted = false;
    s.give_back_locked();
  }
}

}  // namespace kesu::base::async
