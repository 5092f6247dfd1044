// The transport probe's statistics and report. Every run keeps ProbeStats (the frame worker adds
// each acknowledged frame); only a transport probe prints the report, one JSON line on standard
// output with its keys in byte order at every level:
//
//   {"elapsed_ms":5003,"input_executor_initialized":false,"model_calls":0,
//    "probe":"loopback_wgc_transport","result":"failed","stats":{"acknowledged_frames":0,...}}
//
//   auto stats = std::make_shared<ProbeStats>();
//   { std::lock_guard lock(stats->mutex); stats->acknowledged_frames += 1; ... }
//   print_output_line(probe_report(*stats, elapsed_ms, end_reason.has_value()));
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device-agent/frames/frame_packet.h"

namespace kesu::device_agent {

struct ProbeStats {
  static constexpr std::size_t kMaxAcknowledgementTimes = 4096;

  std::mutex mutex;
  std::optional<std::uint64_t> last_revision;
  std::optional<std::uint64_t> last_capture_100ns;
  std::vector<std::uint64_t> acknowledgement_ms;
  std::optional<std::string> last_pixel_sha256;
  std::uint64_t acknowledged_frames = 0;
  std::uint64_t payload_bytes = 0;
  std::uint64_t raw_rgba_bytes = 0;
  std::optional<std::array<std::uint32_t, 2>> last_dimensions;
  // The run's recent frames, offered by the frame worker when it sends and when the service
  // accepts a frame; direct mode reads them.
  const std::shared_ptr<frames::RetainedFrameStore> recent_frames =
      std::make_shared<frames::RetainedFrameStore>();
};

// The report's text (without line feed); the caller holds the statistics' lock. "result" is
// "transport_verified" only without an end reason and with an acknowledged frame.
[[nodiscard]] std::string probe_report(const ProbeStats& stats, std::uint64_t elapsed_ms,
                                       bool has_end_reason);

}  // namespace kesu::device_agent
