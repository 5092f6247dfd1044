// Obtaining, serving and regaining the device link (internal to run/).
//
// attach_with_retries makes attachments with back-off (0.5 s doubling to 8 s, jittered) until one
// succeeds, a failure is not a link failure, or a stop is requested; a network change abandons a
// pending attempt and starts again at once. serve_links serves a link in one select loop over the
// control channel, the workers' results, the keep-alive and link checks, network changes, pause
// changes and the stop request, and re-attaches after a link loss with the run's resume fence: at
// once after a link that served 30 s or more, else after the back-off of a failed attempt, the
// attempt number carried on from the attachment that made the lost link.
//
//   auto first = co_await attach_with_retries(run, /*resume=*/false);
//   auto served = co_await serve_links(run, std::move(*first.link));
//   // served.reason: the run's end reason (none for a clean end); served.control: the control
//   // channel, when it is still open, for the closing handshake
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "device-agent/run/run_state.h"

namespace kesu::device_agent {

struct AttachOutcome {
  std::optional<link::AttachedLink> link;
  std::optional<std::string> failure;  // a code that is not a link failure
  bool stopped = false;                // a stop request came first
  std::uint32_t attempt = 0;           // the back-off's attempt number when it ended
};

// resume: a re-attachment (its Hello carries the resume fence, which the Welcome must repeat),
// made with attach_link alone; otherwise the first attachment, which announces waiting.
// failed_attempt: the loss of a short-lived link, which counts as that attempt failing: the
// back-off comes first.
[[nodiscard]] asio::awaitable<AttachOutcome> attach_with_retries(
    RunState& run, bool resume, std::optional<std::uint32_t> failed_attempt = std::nullopt);

// A link served for less than this counts as a failed attempt when it is lost.
inline constexpr std::chrono::seconds kShortLinkLimit{30};

// The failed attempt a lost link counts as (none: re-attach at once, from attempt 0).
[[nodiscard]] std::optional<std::uint32_t> failed_attempt_after(
    std::chrono::steady_clock::duration served, std::uint32_t attempt);

struct ServeEnd {
  std::optional<std::string> reason;
  link::DeviceChannel control;  // held for the closing handshake; may be empty
};

// Serves links from `first` on until the run must end. The run's workers must exist.
// `attempt`: the back-off's attempt number of the attachment that made `first`.
[[nodiscard]] asio::awaitable<ServeEnd> serve_links(RunState& run, link::AttachedLink first,
                                                    std::uint32_t attempt = 0);

}  // namespace kesu::device_agent
