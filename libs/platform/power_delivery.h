#pragma once
// The messages of one power registration: queued by whichever thread learns of them and handed
// to the callback on the registering thread's run loop by the registration's source. Nothing is
// queued or handed on once the registration is closed.

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/power.h"
#include "platform/run_loop.h"

namespace kesu::platform::power {

struct Delivery {
  std::mutex mutex;
  std::deque<std::pair<Message, NotificationId>> waiting;
  bool closed = false;
  Callback callback;
  std::weak_ptr<RunLoop> loop;
  std::shared_ptr<RunLoop::Source> source;

  // A registration for the calling thread's run loop.
  static std::shared_ptr<Delivery> on_current_loop(Callback callback) {
    auto d = std::make_shared<Delivery>();
    d->callback = std::move(callback);
    d->loop = RunLoop::current();
    d->source = std::make_shared<RunLoop::Source>([weak = std::weak_ptr<Delivery>(d)] {
      if (auto c = weak.lock()) c->drain();
    });
    return d;
  }

  void post(Message message, NotificationId id) {
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      waiting.emplace_back(message, id);
    }
    source->signal();
    if (auto l = loop.lock()) l->wake();
  }

  void close() {
    std::lock_guard lock(mutex);
    closed = true;
  }

  void drain() {
    decltype(waiting) batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(waiting);
    }
    for (const auto& [message, id] : batch) {
      {
        std::lock_guard lock(mutex);
        if (closed) return;
      }
      callback(message, id);
    }
  }
};

}  // namespace kesu::platform::power
