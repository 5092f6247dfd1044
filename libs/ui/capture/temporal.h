// Temporal captures: a region of the screen watched over a short window of time that starts at a
// precise moment (usually when an action's input is entered). A collection is prepared on the
// capture's feed, triggered, then filled by the capture thread with one cropped sample per slot
// of the window (up to max_samples), and read with wait or snapshot. The memory of every
// collection of the process is reserved up front, for the worst case, from one 256 MiB budget;
// a worker thread ("temporal-expiration") releases collections left alone for 120 seconds.
//
//   auto handle = feed.prepare({source_id, 1280, 800, 0, 0, {0, 0, 64, 64}, 1000, 4});
//   (void)handle->trigger();                    // at the input boundary
//   auto snap = handle->wait();                 // samples, stop reason, frame counts
//   handle->finish("done");                     // releases the samples and the memory
//
// Lock order: the feed, then a collection; finish and the end callback run with no lock held.
// Errors stop the collection that meets them, never the capture.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/capture/capture_types.h"

namespace kesu::ui::wgc_frame_source::visual_memory_budget {

inline constexpr std::uint64_t kLimitBytes = 268'435'456;

// Bytes reserved from the process-wide budget; the last reference gives them back.
class VisualMemoryLease {
 public:
  VisualMemoryLease(const VisualMemoryLease&) = delete;
  VisualMemoryLease& operator=(const VisualMemoryLease&) = delete;
  ~VisualMemoryLease();
  [[nodiscard]] std::uint64_t bytes() const { return bytes_; }

 private:
  friend std::expected<std::shared_ptr<const VisualMemoryLease>, std::string> reserve(
      std::uint64_t);
  explicit VisualMemoryLease(std::uint64_t bytes) : bytes_(bytes) {}
  std::uint64_t bytes_;
};

// "shared visual retention budget exceeded; reduce ROI or samples" when the bytes do not fit.
[[nodiscard]] std::expected<std::shared_ptr<const VisualMemoryLease>, std::string> reserve(
    std::uint64_t bytes);
[[nodiscard]] std::uint64_t reserved_bytes();

}  // namespace kesu::ui::wgc_frame_source::visual_memory_budget

namespace kesu::ui::wgc_frame_source::temporal {

using visual_memory_budget::VisualMemoryLease;

// What a collection watches, as a temporal request gives it: the stream, the frame's size and
// origin, the region (x, y, width, height, in the frame's global pixels), the window length and
// the most samples to keep.
struct CollectionRequest {
  std::string source_id;
  std::uint32_t width = 0, height = 0;
  std::int32_t origin_x = 0, origin_y = 0;
  std::array<std::int64_t, 4> rect{};
  std::uint64_t duration_ms = 0;
  std::uint8_t max_samples = 0;
};

// A finished collection: copies of its samples (sharing their pixels), why it stopped, the
// memory it holds, and its frame counts.
struct TemporalSnapshot {
  std::vector<capture_types::CurrentPrimaryScreenCapture> samples;
  std::string stop_reason;
  std::shared_ptr<const VisualMemoryLease> lease;
  std::uint64_t requested_start_100ns = 0;
  std::uint64_t requested_end_100ns = 0;
  std::uint64_t eligible_frames = 0;
  std::uint64_t unsampled_frames = 0;
  std::uint64_t pre_window_frames = 0;
  std::uint64_t wgc_pending_discards = 0;
};

class Collection;
struct FeedState;

class TemporalCaptureHandle {
 public:
  // Starts the window now (capture clock). Errors: the stop reason, "temporal_cache_expired",
  // "temporal observation already triggered", "temporal clock overflow", a clock failure.
  [[nodiscard]] std::expected<void, std::string> trigger() const;
  // Whether the collection still holds its memory; else its stop reason.
  [[nodiscard]] std::expected<void, std::string> ensure_retained() const;
  // None while the window is still open.
  [[nodiscard]] std::expected<std::optional<TemporalSnapshot>, std::string> snapshot() const;
  // Blocks until the collection has finished (every collection ends, at the latest when it
  // expires).
  [[nodiscard]] std::expected<TemporalSnapshot, std::string> wait() const;
  // Drops the samples, releases the memory and records the code as the stop reason.
  void finish(std::string_view code) const;
  // The capture-clock time of the trigger; 0 before it.
  [[nodiscard]] std::uint64_t trigger_100ns() const;

 private:
  friend class TemporalCaptureFeed;
  explicit TemporalCaptureHandle(std::shared_ptr<Collection> c) : collection_(std::move(c)) {}
  std::shared_ptr<Collection> collection_;
};

// The feed of one capture pipeline; copies share it.
class TemporalCaptureFeed {
 public:
  // on_end runs (without locks) when a collection ends or is triggered; a collection expires
  // `retention` after it was prepared or triggered.
  explicit TemporalCaptureFeed(
      std::function<void()> on_end = {},
      std::chrono::steady_clock::duration retention = std::chrono::seconds(120));

  [[nodiscard]] std::expected<TemporalCaptureHandle, std::string> prepare(
      const CollectionRequest& request) const;

  // The capture thread, with every accepted capture before it is published.
  void feed(const capture_types::CurrentPrimaryScreenCapture& capture) const;
  // Whether a triggered collection still has an open window (the capture paces for it).
  [[nodiscard]] bool is_sampling() const;
  // The capture has ended for good: no more preparations, and every collection ends with
  // "capture_source_ended".
  void end_source() const;

 private:
  std::shared_ptr<FeedState> state_;
};

}  // namespace kesu::ui::wgc_frame_source::temporal
