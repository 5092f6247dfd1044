#include "platform/serial_queue.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/thread_name.h"

namespace kesu::platform {

struct SerialQueue::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> blocks;
  bool released = false;
};

std::expected<std::shared_ptr<SerialQueue>, std::string> SerialQueue::create(std::string label) {
  auto state = std::make_shared<State>();
  try {
    std::thread([state, name = label] {
      base::set_current_thread_name(name);
      std::unique_lock lock(state->mutex);
      for (;;) {
        state->cv.wait(lock, [&] { return state->released || !state->blocks.empty(); });
        if (state->blocks.empty()) return;  // released and drained
        auto block = std::move(state->blocks.front());
        state->blocks.pop_front();
        lock.unlock();
        block();
        block = nullptr;  // its captures go before the lock is taken again
        lock.lock();
      }
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
  return std::shared_ptr<SerialQueue>(new SerialQueue(std::move(label), std::move(state)));
}

SerialQueue::SerialQueue(std::string label, std::shared_ptr<State> state)
    : label_(std::move(label)), state_(std::move(state)) {}

SerialQueue::~SerialQueue() {
  std::lock_guard lock(state_->mutex);
  state_->released = true;
  state_->cv.notify_all();
}

void SerialQueue::dispatch(std::function<void()> block) {
  std::lock_guard lock(state_->mutex);
  state_->blocks.push_back(std::move(block));
  state_->cv.notify_all();
}

void SerialQueue::drain() {
  std::promise<void> ran;
  auto done = ran.get_future();
  dispatch([&ran] { ran.set_value(); });
  done.wait();
}

}  // namespace kesu::platform
