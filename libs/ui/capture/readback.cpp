#include "ui/capture/readback.h"

#include <fmt/format.h>

#include <chrono>
#include <climits>

#include "platform/display.h"
#include "ui/capture/foreground.h"
#include "ui/capture/observation_trace.h"
#include "ui/capture/pixel_copy.h"

namespace kesu::ui::wgc_frame_source {

namespace {

using capture_types::CurrentPrimaryScreenCapture;

// Wall-clock milliseconds since the Unix epoch; none before the epoch.
std::optional<std::uint64_t> unix_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

TraceMember optional_member(std::string_view key, std::optional<std::uint64_t> v) {
  if (v) return {key, *v};
  return {key, nullptr};
}

// Keeps an image buffer's base address locked while the pixels are read; unlocks on every path.
class BaseAddressLock {
 public:
  explicit BaseAddressLock(platform::screen_capture::ImageBuffer& image) : image_(image) {}
  BaseAddressLock(const BaseAddressLock&) = delete;
  BaseAddressLock& operator=(const BaseAddressLock&) = delete;
  ~BaseAddressLock() { image_.unlock_read_only(); }

 private:
  platform::screen_capture::ImageBuffer& image_;
};

// A capture of the target's capture display, where it is and at its size; no pixels yet.
CurrentPrimaryScreenCapture placed(const capture_common::DisplayTopologySnapshot& target) {
  CurrentPrimaryScreenCapture c;
  std::tie(c.origin_x, c.origin_y) = target.capture_origin();
  c.width = target.capture.width;
  c.height = target.capture.height;
  return c;
}

}  // namespace

CurrentPrimaryScreenCapture CurrentPrimaryScreenCaptureSource::unavailable(
    std::string reason) const {
  CurrentPrimaryScreenCapture c = placed(target);
  c.pixels = std::move(reason);
  return c;
}

std::expected<CurrentPrimaryScreenCapture, std::string>
CurrentPrimaryScreenCaptureSource::read_outcome(FrameOutcome sample) const {
  if (auto* stopped = std::get_if<FrameOutcome::StreamStopped>(&sample.value))
    return std::unexpected(std::move(stopped->reason));
  if (auto* none = std::get_if<FrameOutcome::FrameUnavailable>(&sample.value))
    return unavailable(std::move(none->reason));
  auto frame = std::get<FrameOutcome::Frame>(std::move(sample.value));
  const auto display_id = target.capture_display().display_id;
  if (!stream)
    return unavailable(
        fmt::format("display {} returned a frame without a live capture session", display_id));
  if (!frame.source_key || *frame.source_key != *stream->source_key())
    return unavailable("SCStream frame belongs to a replaced capture session");
  if (frame.presentation_100ns > static_cast<std::uint64_t>(INT64_MAX))
    return unavailable("WGC SystemRelativeTime is negative");

  const std::uint64_t discarded = frames_discarded();
  auto before = sample_foreground_facts(target);

  auto image = frame.sample ? frame.sample->image_buffer() : nullptr;
  if (!image) return unavailable("CMSampleBufferGetImageBuffer returned null");
  if (const auto status = image->lock_read_only(); status != 0)
    return unavailable(fmt::format("CVPixelBufferLockBaseAddress failed with status {}", status));
  std::optional<capture_types::Bytes> rgba;
  {
    BaseAddressLock locked(*image);
    const std::size_t width = image->width(), height = image->height();
    if (width != target.capture.width || height != target.capture.height) {
      return std::unexpected(fmt::format("display {} current content size is {}x{}, expected {}x{}",
                                         display_id, width, height, target.capture.width,
                                         target.capture.height));
    }
    std::size_t row = 0, total = 0;
    if (__builtin_mul_overflow(width, std::size_t{4}, &row) ||
        __builtin_mul_overflow(row, height, &total))
      return unavailable("SCStream RGBA dimensions overflow");
    const std::size_t stride = image->bytes_per_row();
    if (stride < row)
      return unavailable(
          fmt::format("CVPixelBuffer bytes_per_row {} is smaller than {}", stride, row));
    const std::uint8_t* base = image->base_address();
    if (!base) return unavailable("CVPixelBufferGetBaseAddress returned null");
    rgba = capture_types::Bytes::try_uninitialized(total);
    if (!rgba) {
      return unavailable(
          fmt::format("allocate SCStream RGBA frame: cannot allocate {} bytes", total));
    }
    copy_bgra_rows_as_rgba(base, stride, width, height, rgba->data(),
                           image->alpha_is_padding() ? Alpha::opaque : Alpha::delivered);
  }
  auto facts = capture_common::coherent_window_observation(std::move(before),
                                                           sample_foreground_facts(target));

  CurrentPrimaryScreenCapture c = placed(target);
  c.pixels = capture_types::shared_bytes(std::move(*rgba));
  c.captured_at_unix_ms = unix_ms_now();
  c.observation = capture_types::WindowObservation{
      std::move(facts), frame.source_key, static_cast<std::int64_t>(frame.presentation_100ns),
      discarded};
  if (observation_trace_enabled()) {
    write_observation_trace("wgc_frame_copy_complete",
                            {{"source_id", std::string_view(*frame.source_key)},
                             {"system_relative_100ns", c.observation->system_relative_100ns},
                             optional_member("captured_at_unix_ms", c.captured_at_unix_ms)});
  }
  return c;
}

std::expected<CurrentPrimaryScreenCapture, std::string>
CurrentPrimaryScreenCaptureSource::accept_capture(CurrentPrimaryScreenCapture capture) {
  if (next_revision == UINT64_MAX)
    return std::unexpected(std::string("SCStream capture revision exhausted u64"));
  capture.revision = next_revision++;
  if (observation_trace_enabled()) {
    const auto& o = capture.observation;
    TraceMember source{"source_id", nullptr}, time{"system_relative_100ns", nullptr};
    if (o) {
      source.value = std::string_view(*o->source_id);
      time.value = o->system_relative_100ns;
    }
    write_observation_trace("wgc_capture_accepted",
                            {{"capture_revision", *capture.revision},
                             source,
                             time,
                             optional_member("captured_at_unix_ms", capture.captured_at_unix_ms),
                             {"pixels_available", capture.rgba() != nullptr}});
  }
  return capture;
}

void CurrentPrimaryScreenCaptureSource::check_topology(
    capture_common::CurrentFrameMailbox& mailbox) const {
  const auto main = platform::display::displays().main_display_id();
  if (main != 0 && main != target.displays[target.primary_index].display_id) {
    mailbox.request_rebuild();
    return;
  }
  auto fresh = build_display_topology();
  if (!fresh) return;
  if (fresh->capture_display().display_id != target.capture_display().display_id ||
      fresh->capture_origin() != target.capture_origin() ||
      fresh->capture.width != target.capture.width ||
      fresh->capture.height != target.capture.height) {
    mailbox.request_rebuild();
  }
}

}  // namespace kesu::ui::wgc_frame_source
