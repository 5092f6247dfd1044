#include <algorithm>

#include "platform/audio_input.h"

namespace kesu::platform::audio_input {

bool FixtureInput::start() {
  std::lock_guard lock(mutex_);
  if (fail_start_) return false;
  running_ = true;
  return true;
}

void FixtureInput::stop() {
  std::lock_guard lock(mutex_);
  running_ = false;
}

void FixtureInput::set_fail_start(bool fail) {
  std::lock_guard lock(mutex_);
  fail_start_ = fail;
}

void FixtureInput::feed(std::span<const float> samples) {
  std::lock_guard lock(mutex_);
  waiting_.insert(waiting_.end(), samples.begin(), samples.end());
}

bool FixtureInput::running() {
  std::lock_guard lock(mutex_);
  return running_;
}

void FixtureInput::advance(std::chrono::milliseconds delay) {
  constexpr std::size_t kPerBuffer = kBufferBytes / sizeof(float);
  for (auto left = delay.count(); left >= 100; left -= 100) {
    std::vector<float> buffer;
    {
      std::lock_guard lock(mutex_);
      if (!running_ || waiting_.empty()) return;
      const std::size_t n = std::min(kPerBuffer, waiting_.size());
      buffer.assign(waiting_.begin(), waiting_.begin() + static_cast<long>(n));
      waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<long>(n));
    }
    deliver_(std::as_bytes(std::span(buffer)));
  }
}

void FixtureInput::deliver_raw(std::span<const std::byte> bytes) {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
  }
  deliver_(bytes);
}

}  // namespace kesu::platform::audio_input
