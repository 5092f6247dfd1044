// Channels of values from many senders to one receiver, in order.
//
// channel<T>(capacity) is bounded: a send waits while `capacity` values are queued. Senders send
// from tasks (co_await tx.send(v)), from operating-system threads (tx.blocking_send(v)) or without
// waiting (tx.try_send(v): Full or Closed). unbounded_channel<T>() never makes a sender wait.
// Sending fails, handing the value back, once the receiver is gone or closed. Receiving gives
// none once every sender is gone and the queue is empty (or the receiver was closed and drained).
//
//   auto [tx, rx] = async::channel<Event>(8);
//   std::thread worker([tx = std::move(tx)]() mutable { (void)tx.blocking_send(Event{}); });
//   while (auto e = co_await rx.recv()) handle(*e);
//
// Receiving is cancel-safe in a select: a recv that loses took nothing. A send that loses queued
// nothing (its value is dropped with the branch).
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/select.h"

namespace kesu::base::async {

template <class T>
struct SendError {
  T value;  // the value that was not sent: the receiver is gone
};

template <class T>
struct TrySendError {
  enum class Kind { full, closed };
  Kind kind;
  T value;
};

enum class TryRecvError { empty, disconnected };

namespace detail {
template <class T>
struct ChannelCore {
  explicit ChannelCore(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool receiving = true;  // receiver alive and not closed
  WakerList receiver_wakers;
  WakerList sender_wakers;
};

template <class T>
class SenderBase {
 public:
  explicit SenderBase(std::shared_ptr<ChannelCore<T>> c) : core_(std::move(c)) {}
  SenderBase(const SenderBase& o) : core_(o.core_) {
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  SenderBase(SenderBase&&) noexcept = default;
  SenderBase& operator=(SenderBase o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~SenderBase() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    if (--core_->senders == 0) core_->receiver_wakers.wake_all();
  }
  // The receiver is gone or closed: every send fails.
  [[nodiscard]] bool is_closed() const {
    std::lock_guard lock(core_->mutex);
    return !core_->receiving;
  }

 protected:
  std::shared_ptr<ChannelCore<T>> core_;
};
}  // namespace detail

template <class T>
class Sender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  class Send : public AwaitableBranch<Send, std::expected<void, SendError<T>>> {
   public:
    Send(std::shared_ptr<detail::ChannelCore<T>> c, T v)
        : core_(std::move(c)), value_(std::move(v)) {}
    Send(Send&&) noexcept = default;
    ~Send() { disarm(); }
    std::optional<std::expected<void, SendError<T>>> poll() {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiving)
        return std::expected<void, SendError<T>>(std::unexpect, SendError<T>{std::move(*value_)});
      if (core_->items.size() >= core_->capacity) return std::nullopt;
      core_->items.push_back(std::move(*value_));
      core_->receiver_wakers.wake_all();
      return std::expected<void, SendError<T>>{};
    }
    void arm(const std::shared_ptr<Waker>& w) {
      std::lock_guard lock(core_->mutex);
      waker_ = w;
      core_->sender_wakers.add(w);
    }
    void disarm() {
      if (!core_ || !waker_) return;
      std::lock_guard lock(core_->mutex);
      core_->sender_wakers.remove(waker_);
      waker_.reset();
    }

   private:
    std::shared_ptr<detail::ChannelCore<T>> core_;
    std::optional<T> value_;
    std::shared_ptr<Waker> waker_;
  };

  // Waits for room (from a task, or in a select).
  [[nodiscard]] Send send(T v) const { return Send(this->core_, std::move(v)); }
  // Waits for room, blocking the calling operating-system thread.
  std::expected<void, SendError<T>> blocking_send(T v) const {
    return blocking_wait(send(std::move(v)));
  }
  std::expected<void, TrySendError<T>> try_send(T v) const {
    std::lock_guard lock(this->core_->mutex);
    using K = typename TrySendError<T>::Kind;
    if (!this->core_->receiving) return std::unexpected(TrySendError<T>{K::closed, std::move(v)});
    if (this->core_->items.size() >= this->core_->capacity)
      return std::unexpected(TrySendError<T>{K::full, std::move(v)});
    this->core_->items.push_back(std::move(v));
    this->core_->receiver_wakers.wake_all();
    return {};
  }
};

template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;
  // Never waits.
  std::expected<void, SendError<T>> send(T v) const {
    std::lock_guard lock(this->core_->mutex);
    if (!this->core_->receiving) return std::unexpected(SendError<T>{std::move(v)});
    this->core_->items.push_back(std::move(v));
    this->core_->receiver_wakers.wake_all();
    return {};
  }
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  class Recv : public AwaitableBranch<Recv, std::optional<T>> {
   public:
    explicit Recv(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) {}
    Recv(Recv&&) noexcept = default;
    ~Recv() { disarm(); }
    std::optional<std::optional<T>> poll() {
      std::lock_guard lock(core_->mutex);
      if (!core_->items.empty()) {
        std::optional<T> v(std::move(core_->items.front()));
        core_->items.pop_front();
        core_->sender_wakers.wake_all();
        return v;
      }
      if (core_->senders == 0 || !core_->receiving) return std::optional<T>();
      return std::nullopt;
    }
    void arm(const std::shared_ptr<Waker>& w) {
      std::lock_guard lock(core_->mutex);
      waker_ = w;
      core_->receiver_wakers.add(w);
    }
    void disarm() {
      if (!core_ || !waker_) return;
      std::lock_guard lock(core_->mutex);
      core_->receiver_wakers.remove(waker_);
      waker_.reset();
    }

   private:
    std::shared_ptr<detail::ChannelCore<T>> core_;
    std::shared_ptr<Waker> waker_;
  };

  // The next value, or none when no more can come.
  [[nodiscard]] Recv recv() { return Recv(core_); }
  std::optional<T> blocking_recv() { return blocking_wait(recv()); }
  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(core_->mutex);
    if (!core_->items.empty()) {
      T v = std::move(core_->items.front());
      core_->items.pop_front();
      core_->sender_wakers.wake_all();
      return v;
    }
    if (core_->senders == 0 || !core_->receiving)
      return std::unexpected(TryRecvError::disconnected);
    return std::unexpected(TryRecvError::empty);
  }
  // Refuses further sends; what is queued can still be received.
  void close() {
    std::lock_guard lock(core_->mutex);
    core_->receiving = false;
    core_->sender_wakers.wake_all();
  }

 private:
  void release() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiving = false;
      dropped.swap(core_->items);
      core_->sender_wakers.wake_all();
    }
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>(std::numeric_limits<std::size_t>::max());
  return {UnboundedSender<T>(core), Receiver<T>(core)};
}

}  // namespace kesu::base::async
