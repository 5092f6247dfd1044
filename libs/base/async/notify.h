// Notify: wakes tasks or threads that wait for "something happened", without a value.
//
// notify_one wakes the longest-waiting waiter; with nobody waiting it keeps one permit, which the
// next waiter takes at once (several calls still keep only one). notify_waiters wakes everybody
// waiting now, and every Notified made before the call, and keeps no permit. A Notified that was
// picked by notify_one but loses a select (or is dropped) passes the notification on to the next
// waiter, so it is never lost.
//
// Make the Notified before checking the condition it guards, so that a notify_waiters in between
// is not missed:
//
//   auto woken = shared.changed.notified();
//   if (!condition()) co_await std::move(woken);
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "base/async/select.h"

namespace kesu::base::async {

class Notified;

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();
  // The branch that waits for a notification. The Notify must outlive it.
  [[nodiscard]] Notified notified();

 private:
  friend class Notified;
  struct Waiter {
    std::shared_ptr<Waker> waker;
    bool queued = false;
    bool notified = false;  // picked by notify_one, not yet taken
  };
  void notify_one_locked();

  std::mutex mutex_;
  std::list<std::shared_ptr<Waiter>> queue_;  // armed waiters in arrival order
  bool permit_ = false;
  std::uint64_t broadcasts_ = 0;
};

class Notified : public AwaitableBranch<Notified, Elapsed> {
 public:
  Notified(Notified&& other) noexcept;
  Notified& operator=(Notified&&) = delete;
  ~Notified();

  std::optional<Elapsed> poll();
  void arm(const std::shared_ptr<Waker>& w);
  void disarm();

 private:
  friend class Notify;
  Notified(Notify& n, std::uint64_t broadcasts) : notify_(&n), broadcasts_(broadcasts) {}
  void unqueue_locked();

  Notify* notify_;
  std::uint64_t broadcasts_;  // notify_waiters count when made
  std::shared_ptr<Notify::Waiter> waiter_ = std::make_shared<Notify::Waiter>();
  bool done_ = false;
  bool armed_ = false;  // the Notify knows this waiter: disarm must tell it
};

}  // namespace kesu::base::async
