// Opening one frame lane: a second connection to the frames path of the endpoint, numbered in
// its query ("/v1/device/frames?lane=N"), opened with the link's Hello and accepted only when the
// service's Welcome joins it to exactly the attached link (its session, its fence, the lane count
// and RGB frames).
//
//   auto lane = co_await connect_frame_lane(rt, {endpoint, allow_loopback, token, hello, fence,
//                                                /*lane=*/2, /*lane_count=*/4});
//   if (!lane) retry_later(lane.error());   // "frame_lane_connect_failed", "tls_required",
//                                           // "invalid_frame_lane_welcome", Hello and Welcome
//                                           codes
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "base/async/runtime.h"
#include "device-agent/link/device_channel.h"

namespace kesu::device_agent::link {

// Lane messages carry one chunk of at most 65,536 bytes and its 13-byte framing.
inline constexpr std::uint64_t kLaneMessageLimit = 65'549;

struct FrameLaneTarget {
  std::string endpoint;
  bool allow_loopback_development = false;
  std::shared_ptr<const device_link::SecretToken> token;
  device_link::protocol::Hello hello;
  std::uint64_t fence = 0;  // the attached link's
  std::uint16_t lane = 0;
  std::uint16_t lane_count = 0;
};

// The lane's channel (its Welcome checked and dropped). Any failure to open the WebSocket (time
// limit 20 s, an HTTP answer, the network) is "frame_lane_connect_failed".
[[nodiscard]] asio::awaitable<std::expected<DeviceChannel, std::string>> connect_frame_lane(
    base::async::Runtime& runtime, FrameLaneTarget target);

}  // namespace kesu::device_agent::link
