// Attaching the device link: the control channel, then the frames channel, each opened with the
// same Hello, and the check that both Welcomes describe one session with one set of frame
// capabilities. One call makes one attempt; retrying belongs to the run loop.
//
//   AttachInputs in{endpoint, allow_loopback, token, hello, /*expected_fence=*/std::nullopt};
//   auto link = co_await attach_link_reporting_wait(rt, log_path, waiting, in);
//   if (!link) return is_resumable_link_error(link.error()) ? retry() : end(link.error());
//
// attach_link_reporting_wait announces the first transient failure of a waiting episode once:
// "device-agent waiting for the service: CODE" and a "waiting_for_service" record.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/async/runtime.h"
#include "device-agent/link/device_channel.h"

namespace kesu::device_agent::link {

struct AttachInputs {
  std::string endpoint;
  bool allow_loopback_development = false;
  std::shared_ptr<const device_link::SecretToken> token;
  device_link::protocol::Hello hello;  // with "resume" on a re-attachment
  // A re-attachment: the run's resume fence, which the control Welcome must repeat.
  std::optional<std::uint64_t> expected_fence;
};

struct AttachedLink {
  DeviceChannel control;
  device_link::protocol::Welcome welcome;  // the control Welcome, merged with the frames one
  DeviceChannel frames;
};

// The codes of connect_channel, "link_resume_refused" (another fence on a re-attachment),
// "channel_fence_mismatch" and "frame_capability_mismatch" (the Welcomes disagree). When it gives
// up the control channel after it opened, a fresh start closes it politely (at most 2 s), a
// re-attachment drops it; the frames channel is always dropped.
[[nodiscard]] asio::awaitable<std::expected<AttachedLink, std::string>> attach_link(
    base::async::Runtime& runtime, AttachInputs inputs);

// attach_link, announcing a resumable failure once per waiting flag.
[[nodiscard]] asio::awaitable<std::expected<AttachedLink, std::string>> attach_link_reporting_wait(
    base::async::Runtime& runtime, std::optional<std::filesystem::path> log,
    std::shared_ptr<std::atomic<bool>> waiting, AttachInputs inputs);

}  // namespace kesu::device_agent::link
