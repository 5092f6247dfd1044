#include "ui/capture/pacing.h"

#include <algorithm>

namespace kesu::ui::capture_common {

void CapturePacing::notify_wake() const {
  {
    std::lock_guard lock(state_->wake_mutex);
    state_->wake_seq.store(++state_->wake_count);
    state_->wake_cv.notify_all();
  }
  std::shared_ptr<PacingWakeTarget> target;
  {
    std::lock_guard lock(state_->wake_target_mutex);
    target = state_->wake_target.lock();
  }
  if (target) target->wake();  // no pacing lock held
}

void CapturePacing::set_wake_target(std::weak_ptr<PacingWakeTarget> target) const {
  std::lock_guard lock(state_->wake_target_mutex);
  state_->wake_target = std::move(target);
}

void CapturePacing::mark_stopped() const {
  std::lock_guard lock(state_->refresh_mutex);
  state_->stopped = true;
  state_->refresh_cv.notify_all();
}

void CapturePacing::mark_started() const {
  std::lock_guard lock(state_->refresh_mutex);
  state_->stopped = false;
}

void CapturePacing::complete_refresh(std::uint64_t request, std::uint64_t frame) const {
  std::lock_guard lock(state_->refresh_mutex);
  state_->refresh_served = std::max(state_->refresh_served, request);
  state_->served_frame = std::max(state_->served_frame, frame);
  state_->refresh_cv.notify_all();
}

std::pair<bool, std::uint64_t> CapturePacing::pending_refresh_req() const {
  const std::uint64_t r = state_->refresh_requests.load();
  std::lock_guard lock(state_->refresh_mutex);
  return {!state_->stopped && r > state_->refresh_served, r};
}

std::expected<std::uint64_t, std::string> CapturePacing::flush_pending_frame(
    std::chrono::steady_clock::duration timeout) const {
  {
    std::lock_guard lock(state_->refresh_mutex);
    if (state_->stopped) return std::unexpected(std::string("capture stopped"));
  }
  const std::uint64_t request = state_->refresh_requests.fetch_add(1) + 1;
  notify_wake();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(state_->refresh_mutex);
  while (state_->refresh_served < request && !state_->stopped) {
    if (state_->refresh_cv.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  if (state_->refresh_served >= request) return state_->served_frame;
  if (state_->stopped) return std::unexpected(std::string("capture stopped"));
  return state_->frames_published.load();
}

}  // namespace kesu::ui::capture_common

namespace kesu::ui::capture_types {

CaptureArrivals& CaptureArrivals::instance() {
  static auto* log = new CaptureArrivals;
  return *log;
}

void CaptureArrivals::record(SharedText key, std::uint64_t capture_100ns) {
  std::lock_guard lock(mutex_);
  ended_ = false;
  for (auto* slot : {&newest_, &newest_cursor_}) {
    if (!*slot || *(*slot)->key != *key || (*slot)->capture_100ns < capture_100ns)
      *slot = Arrival{key, capture_100ns};
  }
  cv_.notify_all();
}

std::optional<Arrival> CaptureArrivals::newest() const {
  std::lock_guard lock(mutex_);
  return newest_;
}

std::optional<Arrival> CaptureArrivals::newest_including_cursor_refresh() const {
  std::lock_guard lock(mutex_);
  return newest_cursor_;
}

void CaptureArrivals::end() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  cv_.notify_all();
}

void CaptureArrivals::interrupt() {
  std::lock_guard lock(mutex_);
  cv_.notify_all();
}

}  // namespace kesu::ui::capture_types
