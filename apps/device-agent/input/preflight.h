// The screen and target checks of the input worker's pre-flight: the wait for a fresh frame, the
// capture source test, the decision-region change test and the client-window test with its
// console line, and the order in which the full and the reduced pre-flight run them.
//
//   PreflightContext ctx{...};                   // shared values of the run, the command's link
//   if (auto code = preflight_action(ctx, command)) reject(*code);
//   if (auto code = preflight_action_step(ctx, command)) reject(*code);   // before every step
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "action/action.h"
#include "base/async/watch.h"
#include "device-agent/capture/capture_state.h"
#include "device-agent/capture/capture_worker.h"
#include "device-agent/run/controls.h"
#include "device-link/device_link.h"
#include "device-link/protocol/action_command.h"
#include "ui/capture/pacing.h"

namespace kesu::device_agent::input {

inline constexpr std::string_view kBlockedByClientWindow = "input:blocked_by_client_window";

// The run's shared values the pre-flight reads.
struct PreflightContext {
  device_link::SessionIdentity identity;
  std::shared_ptr<AgentControls> controls;
  std::shared_ptr<capture::CaptureRecords> records;
  base::async::watch::Receiver<capture::LatestCaptureState> captures;
  ui::capture_common::CapturePacing pacing;
};

// The full pre-flight (before the first posting step) of a command accepted under `link_epoch`:
// none when it passes, else the outcome code.
[[nodiscard]] std::optional<std::string> preflight_action(
    PreflightContext& ctx, std::uint64_t link_epoch,
    const device_link::protocol::ActionCommand& command);
// The reduced pre-flight (before every posting step): link, clock and deadline, capture source.
[[nodiscard]] std::optional<std::string> preflight_action_step(
    PreflightContext& ctx, std::uint64_t link_epoch,
    const device_link::protocol::ActionCommand& command);

// Waits at most 500 ms for a frame newer than a refresh asked of the capture; never fails.
void wait_for_fresh_frame(const ui::capture_common::CapturePacing& pacing,
                          capture::CaptureProgress& progress, const std::atomic<bool>& stop);
// None, "capture_unavailable" (no key) or "capture_source_changed".
[[nodiscard]] std::optional<std::string> check_capture_source(
    const device_link::SessionIdentity& identity, std::string_view expected_source_id,
    const std::optional<std::string>& source_key);
// True when the pixels under the region changed more than its thresholds allow; false without a
// frame with pixels.
[[nodiscard]] bool decision_region_changed(
    const action::DecisionRegion& region,
    const std::optional<ui::capture_types::CurrentPrimaryScreenCapture>& frame);
// True when the action would reach one of this client's own windows (system shortcuts never do).
[[nodiscard]] bool target_under_client_window(const action::Action& action);
[[nodiscard]] bool is_client_process(std::int64_t pid);
// The action's requested point written as "Some((x, y))" or "None".
[[nodiscard]] std::string requested_point_text(const action::Action& action);
// "device-agent action failed: code=input:blocked_by_client_window entered_input=false
// requested=..." on standard error.
void log_blocked_action(const action::Action& action);

}  // namespace kesu::device_agent::input
