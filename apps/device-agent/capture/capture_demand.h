// How fast the agent captures: the service (hold, release, pace), the frame worker (whether its
// frame link can take a frame now) and remote control (whether a paired peer watches) each set
// their input on CaptureDemand, which turns them with one rule into the capture pacing's hold
// flag, active flag and minimum frame interval. CaptureProgress tells how far the capture worker
// has handed frames on; the input pre-flight waits on it for a fresh frame.
//
//   auto demand = CaptureDemand::create(pacing);   // held and idle until someone wants frames
//   demand.set_frames_held(false);                 // frames_release, or a Welcome's frames_held
//   demand.set_link_streaming(true);               // the frame worker, every turn
//   demand.set_pace(true, 1000);                   // frames_pace {"min_interval_ms":1000}
//
// The rule: a watching remote peer always gets frames, at most one every 250 ms unless the
// service streams unheld and unpaced, and the service's pace can only make that faster; without
// one, the service's hold, the frame link's readiness and the pace act directly. Copies share
// the state; the setters may be called from any task or thread. Lock order: the demand's lock,
// then the pacing's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "ui/capture/pacing.h"

namespace kesu::device_agent::capture {

class CaptureDemand {
 public:
  static constexpr std::uint64_t kRemoteIntervalMs = 250;

  // What the pacing is told.
  struct Settings {
    bool hold = true;
    bool active = false;
    std::uint64_t min_interval_ms = 0;
    bool operator==(const Settings&) const = default;
  };

  // Rewrites the pacing's hold (true), active and interval (unchanged), then records held frames,
  // the pacing's active flag as the link's streaming, its interval as the pace, no remote peer.
  [[nodiscard]] static CaptureDemand create(ui::capture_common::CapturePacing pacing);

  void set_frames_held(bool held) const;
  void set_link_streaming(bool streaming) const;
  // active false removes the pace.
  void set_pace(bool active, std::uint64_t min_interval_ms) const;
  void set_remote_streaming(bool streaming) const;

  [[nodiscard]] const ui::capture_common::CapturePacing& pacing() const { return pacing_; }

  // The pacing settings the rule gives for these inputs.
  [[nodiscard]] static Settings settings_for(std::optional<std::uint64_t> pace, bool frames_held,
                                             bool link_streaming, bool remote_streaming);

 private:
  struct DemandState {
    std::mutex mutex;
    std::optional<std::uint64_t> pace;
    bool frames_held = true;
    bool link_streaming = false;
    bool remote_streaming = false;
  };

  CaptureDemand(ui::capture_common::CapturePacing pacing, std::shared_ptr<DemandState> state)
      : pacing_(std::move(pacing)), state_(std::move(state)) {}
  // Under the state's lock: writes the rule's settings into the pacing, waking it.
  void apply_locked() const;

  ui::capture_common::CapturePacing pacing_;
  std::shared_ptr<DemandState> state_;
};

// The highest capture frame number the capture worker has handed on, with a condition variable
// for the threads waiting for a fresh frame.
class CaptureProgress {
 public:
  // Raises the value and wakes every waiter when `frame` is higher; otherwise nothing.
  void publish_capture_progress(std::uint64_t frame);
  [[nodiscard]] std::uint64_t current() const;

  // For the pre-flight's wait: true once the value reaches `frame` or stop() says so, false at
  // the deadline.
  template <class Stopped>
  bool wait_for(std::uint64_t frame, std::chrono::steady_clock::time_point deadline,
                Stopped stopped) {
    std::unique_lock lock(mutex_);
    return cv_.wait_until(lock, deadline, [&] { return value_ >= frame || stopped(); });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t value_ = 0;
};

}  // namespace kesu::device_agent::capture
