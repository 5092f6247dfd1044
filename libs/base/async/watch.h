// watch: one sender publishes the newest value; any number of receivers read it and wait for
// the next change. Each value has a version; a receiver remembers the version it saw last.
// When the sender goes, the channel is closed: receivers still read the last value, and waiting
// for a change fails with Closed once every change has been seen.
//
//   auto [tx, rx] = watch::channel(false);
//   tx.send_replace(true);                 // or tx.send(true): refused while nobody receives
//   if (!(co_await rx.changed())) return;  // sender gone
//   bool stop = rx.borrow_and_update();
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/select.h"

namespace kesu::base::async::watch {

struct Closed {};

namespace detail {
template <class T>
struct Shared {
  explicit Shared(T v) : value(std::move(v)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  std::size_t receivers = 0;
  bool closed = false;
  WakerList wakers;
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Shared<T>> s) : shared_(std::move(s)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      close();
      shared_ = std::move(o.shared_);
    }
    return *this;
  }
  ~Sender() { close(); }

  // Stores the value and marks it changed; refused (the value comes back) when no receiver exists.
  std::expected<void, T> send(T v) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->receivers == 0) return std::unexpected(std::move(v));
    store_locked(std::move(v));
    return {};
  }
  // Stores the value whatever the receivers; returns the previous one.
  T send_replace(T v) {
    std::lock_guard lock(shared_->mutex);
    T old = std::move(shared_->value);
    store_locked(std::move(v));
    return old;
  }
  [[nodiscard]] T borrow() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }
  [[nodiscard]] std::size_t receiver_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->receivers;
  }
  // A new receiver that has seen the current value.
  [[nodiscard]] Receiver<T> subscribe() const;

 private:
  void store_locked(T v) {
    shared_->value = std::move(v);
    ++shared_->version;
    shared_->wakers.wake_all();
  }
  void close() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    shared_->wakers.wake_all();
  }
  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  Receiver(std::shared_ptr<detail::Shared<T>> s, std::uint64_t seen)
      : shared_(std::move(s)), seen_(seen) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->receivers;
  }
  Receiver(const Receiver& o) : Receiver(o.shared_, o.seen_) {}
  Receiver(Receiver&& o) noexcept : shared_(std::move(o.shared_)), seen_(o.seen_) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(shared_, o.shared_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~Receiver() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    --shared_->receivers;
  }

  // The current value; does not mark it seen.
  [[nodiscard]] T borrow() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }
  // The current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(shared_->mutex);
    seen_ = shared_->version;
    return shared_->value;
  }
  // Whether a value not yet seen is there; Closed when not and the sender is gone.
  [[nodiscard]] std::expected<bool, Closed> has_changed() const {
    std::lock_guard lock(shared_->mutex);
    if (seen_ != shared_->version) return true;
    if (shared_->closed) return std::unexpected(Closed{});
    return false;
  }
  // The current value counts as not seen: the next changed() completes at once.
  void mark_changed() {
    std::lock_guard lock(shared_->mutex);
    seen_ = shared_->version - 1;
  }
  void mark_unchanged() {
    std::lock_guard lock(shared_->mutex);
    seen_ = shared_->version;
  }

  // The branch that waits for a value not yet seen (marking it seen), or Closed.
  class Changed : public AwaitableBranch<Changed, std::expected<void, Closed>> {
   public:
    explicit Changed(Receiver& r) : rx_(&r) {}
    Changed(Changed&& o) noexcept
        : rx_(std::exchange(o.rx_, nullptr)), waker_(std::move(o.waker_)) {}
    ~Changed() { disarm(); }
    std::optional<std::expected<void, Closed>> poll() {
      auto& s = *rx_->shared_;
      std::lock_guard lock(s.mutex);
      if (rx_->seen_ != s.version) {
        rx_->seen_ = s.version;
        return std::expected<void, Closed>{};
      }
      if (s.closed) return std::expected<void, Closed>(std::unexpect);
      return std::nullopt;
    }
    void arm(const std::shared_ptr<Waker>& w) {
      std::lock_guard lock(rx_->shared_->mutex);
      waker_ = w;
      rx_->shared_->wakers.add(w);
    }
    void disarm() {
      if (!rx_ || !waker_) return;
      std::lock_guard lock(rx_->shared_->mutex);
      rx_->shared_->wakers.remove(waker_);
      waker_.reset();
    }

   private:
    Receiver* rx_;
    std::shared_ptr<Waker> waker_;
  };
  // The receiver must outlive the branch.
  [[nodiscard]] Changed changed() { return Changed(*this); }

 private:
  std::shared_ptr<detail::Shared<T>> shared_;
  std::uint64_t seen_ = 0;
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  Receiver<T> rx(shared_, 0);
  rx.mark_unchanged();
  return rx;
}

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto shared = std::make_shared<detail::Shared<T>>(std::move(initial));
  Receiver<T> rx(shared, 0);
  return {Sender<T>(std::move(shared)), std::move(rx)};
}

}  // namespace kesu::base::async::watch
