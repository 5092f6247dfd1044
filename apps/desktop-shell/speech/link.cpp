#include "desktop-shell/speech/link.h"

#include <utility>

namespace kesu::desktop_shell::speech {

void WakeSignal::raise(std::uint8_t bits) {
  {
    std::lock_guard lock(mutex_);
    bits_ |= bits;
  }
  condition_.notify_all();
}

std::uint8_t WakeSignal::wait_take() {
  std::unique_lock lock(mutex_);
  condition_.wait(lock, [&] { return bits_ != 0; });
  return std::exchange(bits_, 0);
}

Mailbox::Mailbox(std::shared_ptr<WakeSignal> wake, std::size_t capacity)
    : wake_(std::move(wake)), capacity_(capacity) {}

bool Mailbox::push(VoiceCommand command) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(command));
  }
  // Raised outside the lock: the engine may take the command the moment it wakes.
  wake_->raise(WakeSignal::kMailbox);
  return true;
}

void Mailbox::cancel_speech() {
  cancel_speech_.store(true);
  wake_->raise(WakeSignal::kMailbox);
}

Mailbox::Taken Mailbox::take() {
  std::lock_guard lock(mutex_);
  Taken taken;
  if (!queue_.empty()) {
    taken.command = std::move(queue_.front());
    queue_.pop_front();
  }
  taken.more = !queue_.empty();
  return taken;
}

VoiceEventQueue::VoiceEventQueue(std::shared_ptr<StopFlag> stop, std::function<void()> notifier)
    : stop_(std::move(stop)), notifier_(std::move(notifier)) {}

void VoiceEventQueue::push(VoiceEvent event) {
  bool was_pending = false;
  {
    std::lock_guard lock(mutex_);
    if (auto* partial = std::get_if<PartialEvent>(&event)) {
      partial_ = std::move(*partial);
    } else if (queue_.size() < kCapacity) {
      queue_.push_back(std::move(event));
    } else {
      const std::uint64_t generation =
          std::visit([](const auto& e) { return e.generation; }, event);
      queue_.clear();
      partial_.reset();
      queue_.push_back(StatusEvent{generation, "unavailable", "voice_event_capacity_exceeded"});
      stop_->store(true);
    }
    was_pending = std::exchange(pending_wake_, true);
  }
  if (!was_pending && notifier_) notifier_();
}

std::vector<VoiceEvent> VoiceEventQueue::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<VoiceEvent> taken = std::exchange(queue_, {});
  if (partial_) taken.emplace_back(std::move(*partial_));
  partial_.reset();
  pending_wake_ = false;
  return taken;
}

VoiceSlot& VoiceSlot::process() {
  static VoiceSlot slot;
  return slot;
}

bool VoiceSlot::acquire(const StopFlag& stop) {
  std::unique_lock lock(mutex_);
  condition_.wait(lock, [&] { return !busy_ || stop.load(); });
  if (stop.load()) return false;
  busy_ = true;
  return true;
}

void VoiceSlot::release() {
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
  }
  condition_.notify_all();
}

void VoiceSlot::stop(StopFlag& stop) {
  {
    std::lock_guard lock(mutex_);
    stop.store(true);
  }
  condition_.notify_all();
}

NewLink make_voice_link(std::uint64_t generation, std::function<void()> notifier, VoiceSlot& slot) {
  auto wake = std::make_shared<WakeSignal>();
  auto mailbox = std::make_shared<Mailbox>(wake);
  auto stop = std::make_shared<StopFlag>(false);
  auto events = std::make_shared<VoiceEventQueue>(stop, std::move(notifier));
  return NewLink{VoiceEngineLink{mailbox, stop, events, generation, &slot},
                 VoiceEngineHandle{mailbox, stop, events, &slot}};
}

VoiceEngineHandle& VoiceEngineHandle::operator=(VoiceEngineHandle&& other) noexcept {
  if (this != &other) {
    close_voice_engine(*this);
    mailbox = std::move(other.mailbox);
    stop = std::move(other.stop);
    events = std::move(other.events);
    slot = other.slot;
  }
  return *this;
}

VoiceEngineHandle::~VoiceEngineHandle() {
  close_voice_engine(*this);
}

void close_voice_engine(VoiceEngineHandle& handle) {
  if (!handle.mailbox) return;
  handle.mailbox->cancel_speech();
  handle.slot->stop(*handle.stop);
  handle.mailbox->wake()->raise(WakeSignal::kMailbox);
  handle.mailbox.reset();
  handle.stop.reset();
  handle.events.reset();
}

}  // namespace kesu::desktop_shell::speech
