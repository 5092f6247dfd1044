// The capture worker: the thread between the screen capture and the rest of the agent. It takes
// every capture the capture thread hands off and publishes it on the capture status watch (for
// the frame worker, the input pre-flight and remote control) with revisions and times that only
// grow, keeps the capture records the input pre-flight reads (the source key and the capture
// progress), reports when the capture cannot deliver frames, restarts a capture that ended (0.5 s
// back-off doubling to 8 s, jittered) and stops the whole agent when the capture clock fails.
//
//   auto records = std::make_shared<CaptureRecords>();
//   CaptureWorker worker(CaptureWorkerInputs{identity, std::move(pixels), controls, records,
//                                            std::move(status_sender), pacing, clock_failure});
//   ...                        // runs until a stop; the destructor requests one and joins
//
// Lines on standard error: "device-agent capture ended: device_clock_unavailable" (then the run
// stops) and "device-agent capture ended; starting a new capture".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/async/watch.h"
#include "device-agent/capture/capture_demand.h"
#include "device-agent/capture/capture_state.h"
#include "device-agent/run/controls.h"
#include "device-link/device_link.h"
#include "ui/capture/screen_pixels.h"

namespace kesu::device_agent::capture {

// What the capture worker keeps for the other workers.
struct CaptureRecords {
  std::mutex source_key_mutex;
  std::optional<std::string> source_key;  // CaptureSourceKey: the published capture's stream
  CaptureProgress progress;
  std::mutex feed_mutex;  // the temporal feed holder: the current capture's feed
  std::optional<ui::wgc_frame_source::temporal::TemporalCaptureFeed> feed;

  void set_source_key(std::optional<std::string> key) {
    std::lock_guard lock(source_key_mutex);
    source_key = std::move(key);
  }
};

// The numbering rules of the publications, apart from the thread: revisions continue above the
// highest published one after a restart, and published times (a capture's observation time, an
// unavailable report's observation) strictly increase.
class CapturePublisher {
 public:
  explicit CapturePublisher(device_link::SessionIdentity identity)
      : identity_(std::move(identity)) {}

  // The state after a capture taken at clock reading `now_100ns`; `source_key` becomes the
  // capture's stream, or empty for a capture without image or observation (published as an
  // unavailable report observed at `now_100ns`, raised).
  [[nodiscard]] LatestCaptureState on_capture(
      ui::capture_types::CurrentPrimaryScreenCapture capture, std::uint64_t now_100ns,
      std::optional<std::string>& source_key);
  // The state after the capture ended, with an unavailable report of the last capture's size
  // and origin observed at `now_100ns` (raised); none when nothing was published yet.
  [[nodiscard]] std::optional<LatestCaptureState> on_end(std::uint64_t now_100ns);
  // A new capture stream: its revisions start above every one published so far.
  void restarted() { revision_offset_ = highest_revision_; }

 private:
  std::uint64_t raise(std::uint64_t t);
  LatestCaptureState publish_unavailable(std::uint32_t width, std::uint32_t height, std::int32_t x,
                                         std::int32_t y, std::uint64_t observed);

  device_link::SessionIdentity identity_;
  LatestCaptureState state_;
  std::uint64_t revision_offset_ = 0;
  std::uint64_t highest_revision_ = 0;  // one above the highest published (saturating)
  std::optional<std::uint64_t> last_time_;
  struct Geometry {
    std::uint32_t width = 0, height = 0;
    std::int32_t x = 0, y = 0;
  };
  std::optional<Geometry> last_geometry_;
};

struct CaptureWorkerInputs {
  device_link::SessionIdentity identity;
  ui::wgc_frame_source::CurrentPrimaryScreenPixels pixels;
  std::shared_ptr<AgentControls> controls;
  std::shared_ptr<CaptureRecords> records;
  base::async::watch::Sender<LatestCaptureState> status;
  ui::capture_common::CapturePacing pacing;
  std::shared_ptr<std::atomic<bool>> clock_failure;
};

// The worker's thread. Its destructor requests the agent's stop (the worker lives until one) and
// joins the thread.
class CaptureWorker {
 public:
  explicit CaptureWorker(CaptureWorkerInputs inputs);
  CaptureWorker(const CaptureWorker&) = delete;
  CaptureWorker& operator=(const CaptureWorker&) = delete;
  ~CaptureWorker();

 private:
  std::shared_ptr<AgentControls> controls_;
  std::thread thread_;
};

}  // namespace kesu::device_agent::capture
