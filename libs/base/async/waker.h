// The one way a waiting party is woken in this library: a coroutine parked in a select, or an
// operating-system thread in a blocking wait.
//
// Every primitive (Notify, watch, channels, tasks) keeps a list of armed wakers and wakes them
// when its state changes; the waiting party then polls again. A wake that comes before the party
// parks is kept (one pending wake), so nothing is lost between a poll and the wait that follows:
//
//   auto waker = std::make_shared<Waker>();
//   primitive.arm(waker);                 // from now on every change wakes it
//   while (!primitive.poll()) waker->wait_blocking();
//   primitive.disarm();
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kesu::base::async {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

class Waker : public std::enable_shared_from_this<Waker> {
 public:
  // Wakes the party, or keeps one pending wake when it is not parked. Any thread.
  void wake();

  // Blocks the calling thread until a wake arrives (or consumes the pending one).
  void wait_blocking();

  // Parks `handler` until a wake arrives; it is then posted to its associated executor with
  // success. When the handler's cancellation slot is emitted first, it gets operation_aborted
  // instead. The caller clears that slot (on the handler's executor) before completing its own
  // operation. Both the slot's emission and the completion run on the handler's executor, which
  // must be a strand or a single thread (Runtime::spawn gives every task its own strand).
  template <class Handler>
  void park(Handler handler);

 private:
  struct CancelOnSignal {
    std::weak_ptr<Waker> waker;
    void operator()(asio::cancellation_type) const {
      if (auto w = waker.lock()) w->cancel();
    }
  };
  void cancel();

  std::mutex mutex_;
  std::condition_variable cv_;
  bool pending_ = false;
  std::move_only_function<void(error_code)> parked_;
};

template <class Handler>
void Waker::park(Handler handler) {
  auto ex = asio::get_associated_executor(handler);
  auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  auto slot = asio::get_associated_cancellation_slot(handler);
  std::unique_lock lock(mutex_);
  if (pending_) {
    pending_ = false;
    lock.unlock();
    asio::post(work, [h = std::move(handler)]() mutable { h(error_code{}); });
    return;
  }
  parked_ = [h = std::move(handler), work](error_code ec) mutable {
    asio::post(work, [h = std::move(h), ec]() mutable { h(ec); });
  };
  lock.unlock();
  if (slot.is_connected()) slot.template emplace<CancelOnSignal>(CancelOnSignal{weak_from_this()});
}

// The armed wakers of one primitive. Not locked by itself: the primitive's own mutex guards it.
class WakerList {
 public:
  void add(const std::shared_ptr<Waker>& w);
  void remove(const std::shared_ptr<Waker>& w);
  void wake_all() const;
  bool empty() const { return wakers_.empty(); }

 private:
  std::vector<std::shared_ptr<Waker>> wakers_;
};

}  // namespace kesu::base::async
