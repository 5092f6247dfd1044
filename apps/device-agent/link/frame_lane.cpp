#include "device-agent/link/frame_lane.h"

namespace kesu::device_agent::link {

asio::awaitable<std::expected<DeviceChannel, std::string>> connect_frame_lane(
    base::async::Runtime& runtime, FrameLaneTarget target) {
  using Result = std::expected<DeviceChannel, std::string>;
  auto endpoint =
      device_link::validate_endpoint(target.endpoint, target.allow_loopback_development);
  if (!endpoint) co_return Result(std::unexpect, "tls_required");
  std::string url =
      endpoint->origin() + std::string(kFramesPath) + "?lane=" + std::to_string(target.lane);
  auto authorization = base::SecretString::from("Bearer ");
  authorization.append(target.token->expose());
  proxy::WsSettings settings;
  settings.read_message_max = kLaneMessageLimit;
  settings.write_buffer_bytes = kSocketBufferBytes;
  auto connected =
      co_await proxy::connect_websocket(runtime, std::move(url), std::move(authorization),
                                        kConnectLimit, settings, /*proxy_loopback=*/false);
  if (!connected) co_return Result(std::unexpect, "frame_lane_connect_failed");
  DeviceChannel lane(runtime.executor(), std::move(*connected));
  if (auto sent = co_await write_hello(lane, target.hello); !sent)
    co_return Result(std::unexpect, std::move(sent.error()));
  auto welcome = co_await read_welcome(lane, target.hello.device_id);
  if (!welcome) co_return Result(std::unexpect, std::move(welcome.error()));
  if (welcome->protocol_version != device_link::protocol::Hello::kProtocolVersion ||
      welcome->session_id != target.hello.session_id || welcome->fence != target.fence ||
      welcome->frame_lanes != std::optional<std::uint16_t>(target.lane_count) ||
      welcome->rgb_frames != std::optional<bool>(true))
    co_return Result(std::unexpect, "invalid_frame_lane_welcome");
  co_return lane;
}

}  // namespace kesu::device_agent::link
