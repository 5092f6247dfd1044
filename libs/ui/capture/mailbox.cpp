#include "ui/capture/mailbox.h"

#include <atomic>

#include "platform/capture_clock.h"
#include "ui/capture/observation_trace.h"
#include "ui/capture/topology.h"

namespace kesu::ui {

namespace {

std::atomic<std::uint64_t> discarded{0};

struct ActiveSlot {
  std::mutex lock;
  std::weak_ptr<capture_common::CurrentFrameMailbox> mailbox;
};
ActiveSlot& active_slot() {
  static auto* slot = new ActiveSlot;
  return *slot;
}

}  // namespace

namespace wgc_frame_source {

std::uint64_t frames_discarded() {
  return discarded.load();
}

void dispose(std::optional<FrameOutcome> outcome) {
  if (!outcome) return;
  if (auto* f = std::get_if<FrameOutcome::Frame>(&outcome->value)) {
    discarded.fetch_add(1);
    if (observation_trace_enabled()) {
      write_observation_trace("wgc_frame_discarded",
                              {{"source_id", std::string_view(f->source_key ? *f->source_key : "")},
                               {"system_relative_100ns", f->presentation_100ns}});
    }
  }
}

std::expected<std::uint64_t, std::string> capture_clock_100ns_now() {
  return platform::capture_clock::now_100ns();
}

void request_capture_rebuild() {
  std::shared_ptr<capture_common::CurrentFrameMailbox> mailbox;
  {
    std::lock_guard lock(active_slot().lock);
    mailbox = active_slot().mailbox.lock();
  }
  if (mailbox) mailbox->request_rebuild();
}

}  // namespace wgc_frame_source

namespace capture_common {

std::optional<CurrentFrameMailbox::Outcome> CurrentFrameMailbox::post_outcome(Outcome sample) {
  std::lock_guard lock(mutex_);
  if (closed_ || stream_stopped_) return sample;
  auto previous = std::exchange(pending_, std::move(sample));
  outcome_cv_.notify_all();
  return previous;
}

std::optional<CurrentFrameMailbox::Outcome> CurrentFrameMailbox::post_stop(std::string reason) {
  Outcome stop{Outcome::StreamStopped{std::move(reason)}};
  std::lock_guard lock(mutex_);
  if (closed_ || stream_stopped_) return stop;
  stream_stopped_ = true;
  auto previous = std::exchange(pending_, std::move(stop));
  outcome_cv_.notify_all();
  control_cv_.notify_all();
  return previous;
}

namespace {
template <class Lock>
CurrentFrameMailbox::Taken take_locked(Lock&, std::optional<CurrentFrameMailbox::Outcome>& pending,
                                       std::uint64_t generation, bool& rebuild,
                                       std::uint64_t& seen) {
  CurrentFrameMailbox::Taken t;
  t.generation_changed = generation != seen;
  seen = generation;
  t.rebuild_requested = std::exchange(rebuild, false);
  t.sample = std::exchange(pending, std::nullopt);
  return t;
}
}  // namespace

std::variant<CurrentFrameMailbox::Closed, CurrentFrameMailbox::Taken> CurrentFrameMailbox::take(
    std::uint64_t& seen) {
  std::lock_guard lock(mutex_);
  if (closed_) return Closed{};
  return take_locked(lock, pending_, generation_, rebuild_requested_, seen);
}

std::variant<CurrentFrameMailbox::Closed, CurrentFrameMailbox::Taken>
CurrentFrameMailbox::wait_outcome_and_take(Clock::time_point deadline, std::uint64_t& seen) {
  std::unique_lock lock(mutex_);
  outcome_cv_.wait_until(lock, deadline, [&] {
    return closed_ || rebuild_requested_ || pending_ || generation_ != seen;
  });
  if (closed_) return Closed{};
  return take_locked(lock, pending_, generation_, rebuild_requested_, seen);
}

CurrentFrameMailbox::Wait CurrentFrameMailbox::wait_control_until(Clock::time_point deadline,
                                                                  std::uint64_t& seen) {
  std::unique_lock lock(mutex_);
  control_cv_.wait_until(lock, deadline, [&] {
    return closed_ || rebuild_requested_ || stream_stopped_ || generation_ != seen;
  });
  if (closed_) return Wait::closed;
  const bool moved = generation_ != seen;
  seen = generation_;
  if (rebuild_requested_ || stream_stopped_) return Wait::control_change;
  return moved ? Wait::woken : Wait::timed_out;
}

CurrentFrameMailbox::Wait CurrentFrameMailbox::wait_rebuild_or_wake_until(
    Clock::time_point deadline, std::uint64_t& seen) {
  std::unique_lock lock(mutex_);
  control_cv_.wait_until(lock, deadline,
                         [&] { return closed_ || rebuild_requested_ || generation_ != seen; });
  if (closed_) return Wait::closed;
  const bool moved = generation_ != seen;
  seen = generation_;
  if (rebuild_requested_) return Wait::control_change;
  return moved ? Wait::woken : Wait::timed_out;
}

std::variant<CurrentFrameMailbox::Closed, bool> CurrentFrameMailbox::take_rebuild_request() {
  std::lock_guard lock(mutex_);
  if (closed_) return Closed{};
  return std::exchange(rebuild_requested_, false);
}

void CurrentFrameMailbox::request_rebuild() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  rebuild_requested_ = true;
  outcome_cv_.notify_all();
  control_cv_.notify_all();
}

void CurrentFrameMailbox::wake() {
  std::lock_guard lock(mutex_);
  ++generation_;
  outcome_cv_.notify_all();
  control_cv_.notify_all();
}

std::variant<CurrentFrameMailbox::Closed, std::optional<CurrentFrameMailbox::Outcome>>
CurrentFrameMailbox::set_stream_stopped(bool stopped) {
  std::lock_guard lock(mutex_);
  if (closed_) return Closed{};
  stream_stopped_ = stopped;
  return std::exchange(pending_, std::nullopt);
}

void CurrentFrameMailbox::close() {
  std::optional<Outcome> taken;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    rebuild_requested_ = false;
    taken = std::exchange(pending_, std::nullopt);
    outcome_cv_.notify_all();
    control_cv_.notify_all();
  }
  wgc_frame_source::dispose(std::move(taken));
}

ActiveCaptureSlotGuard register_active_capture(std::weak_ptr<CurrentFrameMailbox> mailbox) {
  std::lock_guard lock(active_slot().lock);
  active_slot().mailbox = std::move(mailbox);
  return ActiveCaptureSlotGuard(true);
}

ActiveCaptureSlotGuard& ActiveCaptureSlotGuard::operator=(ActiveCaptureSlotGuard&& o) noexcept {
  if (this != &o) {
    release();
    held_ = std::exchange(o.held_, false);
  }
  return *this;
}

ActiveCaptureSlotGuard::~ActiveCaptureSlotGuard() {
  release();
}

void ActiveCaptureSlotGuard::release() {
  if (!std::exchange(held_, false)) return;
  {
    std::lock_guard lock(active_slot().lock);
    active_slot().mailbox.reset();
  }
  wgc_frame_source::clear_active_capture_monitor();
}

}  // namespace capture_common
}  // namespace kesu::ui
