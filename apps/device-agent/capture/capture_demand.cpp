#include "device-agent/capture/capture_demand.h"

#include <algorithm>

namespace kesu::device_agent::capture {

CaptureDemand CaptureDemand::create(ui::capture_common::CapturePacing pacing) {
  auto& s = pacing.state();
  const bool active = s.active.load();
  const std::uint64_t interval = s.min_interval_ms.load();
  s.hold.store(true);
  pacing.notify_wake();
  s.active.store(active);
  pacing.notify_wake();
  s.min_interval_ms.store(interval);
  pacing.notify_wake();
  auto state = std::make_shared<DemandState>();
  if (interval != 0) state->pace = interval;
  state->frames_held = true;
  state->link_streaming = active;
  state->remote_streaming = false;
  return CaptureDemand(std::move(pacing), std::move(state));
}

CaptureDemand::Settings CaptureDemand::settings_for(std::optional<std::uint64_t> pace,
                                                    bool frames_held, bool link_streaming,
                                                    bool remote_streaming) {
  if (!remote_streaming) return {frames_held, link_streaming, pace.value_or(0)};
  std::uint64_t interval = 0;
  if (pace) {
    interval = std::min(*pace, kRemoteIntervalMs);
  } else if (frames_held || !link_streaming) {
    interval = kRemoteIntervalMs;
  }
  return {false, true, interval};
}

void CaptureDemand::apply_locked() const {
  const auto settings = settings_for(state_->pace, state_->frames_held, state_->link_streaming,
                                     state_->remote_streaming);
  auto& s = pacing_.state();
  s.hold.store(settings.hold);
  pacing_.notify_wake();
  if (s.active.exchange(settings.active) != settings.active) pacing_.notify_wake();
  s.min_interval_ms.store(settings.min_interval_ms);
  pacing_.notify_wake();
}

void CaptureDemand::set_frames_held(bool held) const {
  std::lock_guard lock(state_->mutex);
  state_->frames_held = held;
  apply_locked();
}

void CaptureDemand::set_link_streaming(bool streaming) const {
  std::lock_guard lock(state_->mutex);
  state_->link_streaming = streaming;
  apply_locked();
}

void CaptureDemand::set_pace(bool active, std::uint64_t min_interval_ms) const {
  std::lock_guard lock(state_->mutex);
  if (active) {
    state_->pace = min_interval_ms;
  } else {
    state_->pace.reset();
  }
  apply_locked();
}

void CaptureDemand::set_remote_streaming(bool streaming) const {
  std::lock_guard lock(state_->mutex);
  state_->remote_streaming = streaming;
  apply_locked();
}

void CaptureProgress::publish_capture_progress(std::uint64_t frame) {
  std::lock_guard lock(mutex_);
  if (frame <= value_) return;
  value_ = frame;
  cv_.notify_all();
}

std::uint64_t CaptureProgress::current() const {
  std::lock_guard lock(mutex_);
  return value_;
}

}  // namespace kesu::device_agent::capture
