#include "device-agent/link/attach.h"

#include "device-agent/run/device_error_log.h"
#include "device-agent/run/status_lines.h"

namespace kesu::device_agent::link {
namespace {

using Result = std::expected<AttachedLink, std::string>;

}  // namespace

asio::awaitable<Result> attach_link(base::async::Runtime& runtime, AttachInputs inputs) {
  const ChannelTarget control_target{inputs.endpoint, inputs.allow_loopback_development,
                                     kControlPath, kControlMessageLimit};
  auto control = co_await connect_channel(runtime, control_target, inputs.token, inputs.hello);
  if (!control) co_return Result(std::unexpect, std::move(control.error()));
  const auto& c = control->welcome;
  if (inputs.expected_fence && c.fence != *inputs.expected_fence) {
    co_await close_channel(std::move(control->channel), kPoliteCloseLimit);
    co_return Result(std::unexpect, kLinkResumeRefused);
  }

  const bool resuming = inputs.expected_fence.has_value();
  const ChannelTarget frames_target{inputs.endpoint, inputs.allow_loopback_development, kFramesPath,
                                    kFramesMessageLimit};
  auto frames = co_await connect_channel(runtime, frames_target, inputs.token, inputs.hello);
  // Giving up the control channel: politely on a fresh start, at once on a re-attachment.
  if (!frames) {
    if (!resuming) co_await close_channel(std::move(control->channel), kPoliteCloseLimit);
    co_return Result(std::unexpect, std::move(frames.error()));
  }
  const auto& f = frames->welcome;
  std::optional<std::string> mismatch;
  if (f.fence != c.fence) {
    mismatch = "channel_fence_mismatch";
  } else if (f.frame_lanes != c.frame_lanes || f.rgb_frames != c.rgb_frames) {
    mismatch = "frame_capability_mismatch";
  }
  if (mismatch) {
    frames->channel.drop();
    if (!resuming) co_await close_channel(std::move(control->channel), kPoliteCloseLimit);
    co_return Result(std::unexpect, std::move(*mismatch));
  }

  AttachedLink link;
  link.welcome = control->welcome;
  if (f.frames_held) link.welcome.frames_held = f.frames_held;
  if (f.remote_relay_supported) link.welcome.remote_relay_supported = f.remote_relay_supported;
  link.control = std::move(control->channel);
  link.frames = std::move(frames->channel);
  co_return link;
}

asio::awaitable<Result> attach_link_reporting_wait(base::async::Runtime& runtime,
                                                   std::optional<std::filesystem::path> log,
                                                   std::shared_ptr<std::atomic<bool>> waiting,
                                                   AttachInputs inputs) {
  auto link = co_await attach_link(runtime, std::move(inputs));
  if (link || !is_resumable_link_error(link.error())) co_return link;
  if (!waiting->exchange(true)) {
    print_status_line("device-agent waiting for the service: " + link.error());
    if (log) (void)append_device_error(*log, "waiting_for_service", link.error());
  }
  co_return link;
}

}  // namespace kesu::device_agent::link
