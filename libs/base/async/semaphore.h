// Semaphore and Mutex: permits that tasks wait for without holding a thread.
//
// A Semaphore hands out a fixed number of permits, first come first served: a released permit
// goes to the task that has waited longest, so no waiter is passed over by one that came later.
// A Mutex is a semaphore of one permit around a value; its guard gives access while held.
//
//   auto permits = std::make_shared<Semaphore>(4);
//   Permit permit = co_await permits->acquire();     // released when `permit` goes
//
//   Mutex<std::vector<int>> list;
//   {
//     auto guard = co_await list.lock();
//     guard->push_back(1);
//   }
//
// Acquiring is cancel-safe in a select: a branch that loses (or a waiting task that is aborted)
// holds no permit afterwards; one handed to it meanwhile passes on to the next waiter. The
// Semaphore must outlive its waiting branches and its permits.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async/select.h"

namespace kesu::base::async {

class Semaphore;

// One held permit; gives it back when it goes. An empty Permit holds nothing.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept : semaphore_(std::exchange(other.semaphore_, nullptr)) {}
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  [[nodiscard]] bool held() const { return semaphore_ != nullptr; }
  void release();

 private:
  friend class Semaphore;
  explicit Permit(Semaphore* s) : semaphore_(s) {}
  Semaphore* semaphore_ = nullptr;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : available_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  class Acquire;
  // The branch that waits for a permit.
  [[nodiscard]] Acquire acquire();
  // A permit now, or none when every one is held (or somebody waits for one).
  [[nodiscard]] std::optional<Permit> try_acquire();
  [[nodiscard]] std::size_t available() const;

 private:
  friend class Permit;
  struct Waiter {
    std::shared_ptr<Waker> waker;
    bool queued = false;
    bool granted = false;  // a permit was handed over and not yet taken
  };
  void give_back();
  void give_back_locked();

  mutable std::mutex mutex_;
  std::size_t available_;
  std::list<std::shared_ptr<Waiter>> queue_;

 public:
  class Acquire : public AwaitableBranch<Acquire, Permit> {
   public:
    explicit Acquire(Semaphore& s) : semaphore_(&s) {}
    Acquire(Acquire&& other) noexcept
        : semaphore_(std::exchange(other.semaphore_, nullptr)),
          waiter_(std::move(other.waiter_)),
          armed_(std::exchange(other.armed_, false)),
          done_(other.done_) {}
    Acquire& operator=(Acquire&&) = delete;
    ~Acquire() { disarm(); }

    std::optional<Permit> poll();
    void arm(const std::shared_ptr<Waker>& w);
    void disarm();

   private:
    Semaphore* semaphore_;
    std::shared_ptr<Waiter> waiter_ = std::make_shared<Waiter>();
    bool armed_ = false;
    bool done_ = false;
  };
};

// A value that one task at a time may use.
template <class T>
class Mutex {
 public:
  template <class... A>
  explicit Mutex(A&&... args) : value_(std::forward<A>(args)...) {}

  class Guard {
   public:
    Guard() = default;
    [[nodiscard]] T& operator*() const { return *value_; }
    [[nodiscard]] T* operator->() const { return value_; }

   private:
    friend class Mutex;
    Guard(Permit p, T* v) : permit_(std::move(p)), value_(v) {}
    Permit permit_;
    T* value_ = nullptr;
  };

  // Waits for the value; the Mutex must outlive the guard.
  [[nodiscard]] asio::awaitable<Guard> lock() {
    Permit permit = co_await semaphore_.acquire();
    co_return Guard(std::move(permit), &value_);
  }

 private:
  Semaphore semaphore_{1};
  T value_;
};

// A lock that guards no value.
struct Empty {};
using Lock = Mutex<Empty>;

}  // namespace kesu::base::async
