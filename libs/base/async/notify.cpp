#include "base/async/notify.h"

#include <utility>

namespace kesu::base::async {

void Notify::notify_one() {
  std::lock_guard lock(mutex_);
  notify_one_locked();
}

void Notify::notify_one_locked() {
  if (queue_.empty()) {
    permit_ = true;
    return;
  }
  auto w = std::move(queue_.front());
  queue_.pop_front();
  w->queued = false;
  w->notified = true;
  if (w->waker) w->waker->wake();
}

void Notify::notify_waiters() {
  std::lock_guard lock(mutex_);
  ++broadcasts_;
  for (auto& w : queue_) {
    w->queued = false;
    if (w->waker) w->waker->wake();
  }
  queue_.clear();
}

Notified Notify::notified() {
  std::lock_guard lock(mutex_);
  return Notified(*this, broadcasts_);
}

Notified::Notified(Notified&& other) noexcept
    : notify_(other.notify_),
      broadcasts_(other.broadcasts_),
      waiter_(std::move(other.waiter_)),
      done_(other.done_) {
  other.notify_ = nullptr;
}

Notified::~Notified() {
  if (notify_) disarm();
}

void Notified::unqueue_locked() {
  if (waiter_->queued) {
    notify_->queue_.remove(waiter_);
    waiter_->queued = false;
  }
}

std::optional<Elapsed> Notified::poll() {
  std::lock_guard lock(notify_->mutex_);
  if (done_) return Elapsed{};
  if (waiter_->notified) {
    waiter_->notified = false;
  } else if (notify_->broadcasts_ != broadcasts_) {
    unqueue_locked();
  } else if (notify_->permit_) {
    notify_->permit_ = false;
    unqueue_locked();
  } else {
    return std::nullopt;
  }
  done_ = true;
  return Elapsed{};
}

void Notified::arm(const std::shared_ptr<Waker>& w) {
  std::lock_guard lock(notify_->mutex_);
  armed_ = true;
  waiter_->waker = w;
  if (!done_ && !waiter_->queued && !waiter_->notified) {
    notify_->queue_.push_back(waiter_);
    waiter_->queued = true;
  }
}

void Notified::disarm() {
  if (!notify_ || !armed_) return;  // never known to the Notify: nothing to undo
  std::lock_guard lock(notify_->mutex_);
  armed_ = false;
  unqueue_locked();
  waiter_->waker.reset();
  if (waiter_->notified) {  // picked by notify_one but never taken: pass it on
    waiter_->notified = false;
    notify_->notify_one_locked();
  }
}

}  // namespace kesu::base::async
