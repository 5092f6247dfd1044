// The two small shared objects between the capture thread and the rest of the agent.
//
// CapturePacing (capture_common) is the one handle through which everybody tells the capture
// thread how fast to capture (hold, active, min_interval_ms, each change followed by
// notify_wake), wakes it, asks it for a fresh frame and waits for that frame:
//
//   capture_common::CapturePacing pacing;                // one per agent run; copies share it
//   pacing.state().hold = false; pacing.notify_wake();
//   auto frame = pacing.flush_pending_frame(500ms);      // the frame number that serves it
//
// CaptureArrivals (capture_types) is the process-wide log of the newest frame the stream
// delivered; the input side waits on it until the display has shown something newer, and stop,
// pause and shutdown paths release every such waiter with interrupt().
//
// Both are mutex and condition-variable objects for operating-system threads. Locks are never
// poisoned here: a fault under a lock ends the process.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "ui/capture/capture_types.h"

namespace kesu::ui::capture_common {

// What notify_wake pokes: the capture thread's current-frame mailbox.
class PacingWakeTarget {
 public:
  virtual ~PacingWakeTarget() = default;
  virtual void wake() = 0;  // called without any pacing lock held
};

struct CapturePacingState {
  std::mutex wake_target_mutex;
  std::weak_ptr<PacingWakeTarget> wake_target;  // installed by the capture thread
  std::condition_variable refresh_cv;           // a refresh was served, or the capture stopped
  std::condition_variable wake_cv;              // every wake
  std::atomic<std::uint64_t> min_interval_ms{0};
  std::atomic<std::uint64_t> wake_seq{0};          // mirror of wake_count
  std::atomic<std::uint64_t> frames_published{0};  // the n-th published frame is number n
  std::atomic<std::uint64_t> refresh_requests{0};  // the n-th request is number n
  std::mutex refresh_mutex;
  std::uint64_t refresh_served = 0;  // highest request served
  std::uint64_t served_frame = 0;    // highest frame that served a request
  bool stopped = false;              // the capture thread ended for good
  std::mutex wake_mutex;
  std::uint64_t wake_count = 0;
  // Written by the capture-demand setters (each change followed by notify_wake), read by the
  // capture thread on every turn.
  std::atomic<bool> hold{true};
  std::atomic<bool> active{false};
  std::atomic<bool> full_rate{false};
  std::atomic<bool> idle_when_inactive{true};
};

class CapturePacing {
 public:
  CapturePacing() : state_(std::make_shared<CapturePacingState>()) {}

  [[nodiscard]] CapturePacingState& state() const { return *state_; }

  // Counts a wake and pokes the capture thread's mailbox, if installed.
  void notify_wake() const;
  // The capture thread installs its mailbox (replacing any earlier target).
  void set_wake_target(std::weak_ptr<PacingWakeTarget> target) const;
  // Called by the capture thread when it ends for good.
  void mark_stopped() const;
  // Called by a new capture thread once it has started: a capture started again after the one
  // before ended serves refreshes again.
  void mark_started() const;
  // The capture thread served request `request` with published frame `frame`.
  void complete_refresh(std::uint64_t request, std::uint64_t frame) const;
  // (pending, newest request number).
  [[nodiscard]] std::pair<bool, std::uint64_t> pending_refresh_req() const;
  // Asks for a fresh frame and waits up to `timeout`: the frame that served the request, or on
  // time-out the newest published frame (the request stays pending). "capture stopped" once the
  // capture thread has ended.
  [[nodiscard]] std::expected<std::uint64_t, std::string> flush_pending_frame(
      std::chrono::steady_clock::duration timeout) const;

 private:
  std::shared_ptr<CapturePacingState> state_;
};

}  // namespace kesu::ui::capture_common

namespace kesu::ui::capture_types {

// A frame arrival: the delivering stream's source key and the frame's capture-clock time.
struct Arrival {
  SharedText key;
  std::uint64_t capture_100ns = 0;
};

class CaptureArrivals {
 public:
  // The process's log; made on first use, never destroyed.
  [[nodiscard]] static CaptureArrivals& instance();

  // Every complete sample, before it is posted: clears `ended`, then each slot takes (key, time)
  // when empty, of another stream, or older.
  void record(SharedText key, std::uint64_t capture_100ns);
  [[nodiscard]] std::optional<Arrival> newest() const;
  [[nodiscard]] std::optional<Arrival> newest_including_cursor_refresh() const;
  // The stream ended (until the next record).
  void end();
  // Wakes every waiter without changing anything.
  void interrupt();

  struct View {
    const std::optional<Arrival>& newest;
    const std::optional<Arrival>& newest_including_cursor_refresh;
    bool ended;
  };
  // Tests `done(view)` under the lock, then again after every record, end and interrupt, until
  // it is true (answer true) or the deadline passes (answer false).
  template <class Done>
  bool wait_until(Done done, std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (done(View{newest_, newest_cursor_, ended_})) return true;
      if (!deadline) {
        cv_.wait(lock);
      } else if (cv_.wait_until(lock, *deadline) == std::cv_status::timeout) {
        return done(View{newest_, newest_cursor_, ended_});
      }
    }
  }

 private:
  CaptureArrivals() = default;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Arrival> newest_;
  std::optional<Arrival> newest_cursor_;
  bool ended_ = false;
};

}  // namespace kesu::ui::capture_types
