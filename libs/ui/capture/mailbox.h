// The capture thread's current-frame mailbox and what goes through it.
//
// The capture thread sleeps on one CurrentFrameMailbox. The stream's callbacks post samples and
// stop notices into it, the pacing state wakes it (it is the pacing's wake target), and rebuild
// requests arrive from the display reconfiguration watcher, the readback's topology check, the
// choice of another monitor (request_capture_rebuild) and the capture thread itself. It holds at
// most one sample: a newer one replaces it, and the replaced one comes back to the poster, who
// disposes of it (a frame so dropped unread counts in frames_discarded). Posting copies no
// pixels: the sample buffer is only retained.
//
//   auto mailbox = std::make_shared<capture_common::CurrentFrameMailbox>();
//   auto guard = capture_common::register_active_capture(mailbox);   // request_capture_rebuild
//   reaches it std::uint64_t seen = 0; auto taken = mailbox->wait_outcome_and_take(deadline, seen);
//   // on the capture thread wgc_frame_source::dispose(mailbox->post_outcome(std::move(sample)));
//   // in the output callback
//
// One mutex per mailbox; nothing else is locked while it is held, and disposal (trace writing,
// releasing buffers) always happens after it is released. Two condition variables: one for
// samples and changes, one for changes only, so that samples do not wake a held capture.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "platform/screen_capture.h"
#include "ui/capture/capture_types.h"
#include "ui/capture/pacing.h"

namespace kesu::ui::wgc_frame_source {

// One delivery of the stream.
struct FrameOutcome {
  struct Frame {
    std::shared_ptr<platform::screen_capture::SampleBuffer> sample;  // retained
    capture_types::SharedText source_key;
    std::uint64_t presentation_100ns = 0;
  };
  struct FrameUnavailable {
    std::string reason;
  };
  struct StreamStopped {
    std::string reason;
  };
  std::variant<Frame, FrameUnavailable, StreamStopped> value;
};

// Frames dropped unread in this process (never reset).
[[nodiscard]] std::uint64_t frames_discarded();
// Disposes of a sample nobody will read: a frame counts as discarded (and is traced as
// "wgc_frame_discarded"), then its buffer is released.
void dispose(std::optional<FrameOutcome> outcome);

// The agent's capture clock in 100 ns units (platform/capture_clock.h).
[[nodiscard]] std::expected<std::uint64_t, std::string> capture_clock_100ns_now();

// Asks the running capture, if any, to rebuild its stream.
void request_capture_rebuild();

}  // namespace kesu::ui::wgc_frame_source

namespace kesu::ui::capture_common {

class CurrentFrameMailbox final : public PacingWakeTarget {
 public:
  using Outcome = wgc_frame_source::FrameOutcome;
  using Clock = std::chrono::steady_clock;

  struct Closed {};
  struct Taken {
    std::optional<Outcome> sample;
    bool rebuild_requested = false;
    bool generation_changed = false;
  };
  enum class Wait { closed, woken, control_change, timed_out };

  // From the stream output. Returns what is now out of the mailbox, to dispose of: the refused
  // sample (closed, or the stream stopped), or the one it replaced.
  [[nodiscard]] std::optional<Outcome> post_outcome(Outcome sample);
  // From the stop callback, the output callback and a failed build: sets stream_stopped and
  // leaves a StreamStopped sample; refused (handed back) when already stopped or closed.
  [[nodiscard]] std::optional<Outcome> post_stop(std::string reason);
  // Takes the pending sample and the rebuild flag (clearing both) and notes whether the
  // generation moved since `seen` (updated).
  [[nodiscard]] std::variant<Closed, Taken> take(std::uint64_t& seen);
  // Waits on the sample signal until the deadline, while open, no rebuild is asked, nothing is
  // pending and the generation is `seen`; then takes as `take` does.
  [[nodiscard]] std::variant<Closed, Taken> wait_outcome_and_take(Clock::time_point deadline,
                                                                  std::uint64_t& seen);
  // Waits on the control signal only (a new sample does not end it); the rebuild flag stays set.
  [[nodiscard]] Wait wait_control_until(Clock::time_point deadline, std::uint64_t& seen);
  // The same, except that a stopped stream does not end the wait (it stays stopped while no
  // stream runs): only a close, a rebuild request, a wake or the deadline do.
  [[nodiscard]] Wait wait_rebuild_or_wake_until(Clock::time_point deadline, std::uint64_t& seen);
  // Takes and clears the rebuild flag only (true: a rebuild was requested).
  [[nodiscard]] std::variant<Closed, bool> take_rebuild_request();
  void request_rebuild();
  // Raises the generation and wakes the capture thread.
  void wake() override;
  // The rebuild stops (true) or restarts (false) the stream; hands back the pending sample.
  [[nodiscard]] std::variant<Closed, std::optional<Outcome>> set_stream_stopped(bool stopped);
  // Final: the pixel source has gone. Disposes of the pending sample.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable outcome_cv_;
  std::condition_variable control_cv_;
  std::optional<Outcome> pending_;
  std::uint64_t generation_ = 0;
  bool stream_stopped_ = false;
  bool rebuild_requested_ = false;
  bool closed_ = false;
};

// The capture thread's hold on the process-wide active capture slot; releasing it empties the
// slot and clears the active capture monitor.
class [[nodiscard]] ActiveCaptureSlotGuard {
 public:
  ActiveCaptureSlotGuard() = default;
  ActiveCaptureSlotGuard(ActiveCaptureSlotGuard&& o) noexcept
      : held_(std::exchange(o.held_, false)) {}
  ActiveCaptureSlotGuard& operator=(ActiveCaptureSlotGuard&& o) noexcept;
  ~ActiveCaptureSlotGuard();

 private:
  friend ActiveCaptureSlotGuard register_active_capture(std::weak_ptr<CurrentFrameMailbox>);
  explicit ActiveCaptureSlotGuard(bool held) : held_(held) {}
  void release();
  bool held_ = false;
};

// The newest capture thread registers its mailbox, replacing any earlier one.
ActiveCaptureSlotGuard register_active_capture(std::weak_ptr<CurrentFrameMailbox> mailbox);

}  // namespace kesu::ui::capture_common
