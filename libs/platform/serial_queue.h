// A serial queue: blocks dispatched to it run one at a time, in order, on a thread of its own
// named after the queue's label. Stream samples are delivered on one. One implementation serves
// every backend.
//
//   auto queue = SerialQueue::create("com.vaxo.kesu.sck.output");
//   if (!queue) return fail("dispatch_queue_create failed for SCStream");
//   (*queue)->dispatch([=] { output->did_output_sample(*sample, OutputType::screen); });
//
// Releasing the last handle does not wait: blocks already queued still run, then the thread ends.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace kesu::platform {

class SerialQueue {
 public:
  // Fails with the system's text when the queue's thread cannot start.
  [[nodiscard]] static std::expected<std::shared_ptr<SerialQueue>, std::string> create(
      std::string label);
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;
  ~SerialQueue();

  void dispatch(std::function<void()> block);
  // Returns once every block dispatched before the call has run. Never call it from a block.
  void drain();
  [[nodiscard]] const std::string& label() const { return label_; }

 private:
  struct State;
  SerialQueue(std::string label, std::shared_ptr<State> state);
  std::string label_;
  std::shared_ptr<State> state_;
};

}  // namespace kesu::platform
