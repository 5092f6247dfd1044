// What the capture worker publishes on the capture status watch for the frame worker, the input
// pre-flight and remote control: the newest capture and the newest report that the capture
// source cannot deliver frames. Each publication replaces one of the two and keeps the other, so
// the newest unavailable report stays after frames resume (the frame worker compares times).
//
//   watch::Receiver<LatestCaptureState> rx = ...;
//   LatestCaptureState now = rx.borrow_and_update();
//   if (now.unavailable) report(*now.unavailable);
//   if (now.capture) encode(*now.capture);
#pragma once

#include <cstdint>
#include <optional>

#include "device-link/device_link.h"
#include "ui/capture/capture_types.h"

namespace kesu::device_agent::capture {

struct CaptureUnavailable {
  device_link::SessionIdentity identity;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;
  std::uint64_t observed_100ns = 0;  // capture clock
};

struct LatestCaptureState {
  std::optional<ui::capture_types::CurrentPrimaryScreenCapture> capture;
  std::optional<CaptureUnavailable> unavailable;
};

}  // namespace kesu::device_agent::capture
