// The foreground facts of the desktop, sampled once just before and once just after a frame's
// pixels are copied, and the rule that keeps only what stayed the same: the frontmost
// application, its front normal-layer window (number, title, bounds in capture pixels), the
// focused control with its caret, or why some of it is unknown.
//
//   auto before = wgc_frame_source::sample_foreground_facts(topology);
//   copy_pixels();
//   auto after = wgc_frame_source::sample_foreground_facts(topology);
//   auto facts = capture_common::coherent_window_observation(std::move(before), std::move(after));
//
// Sampling calls the workspace, window-list and accessibility facilities on the calling thread;
// each accessibility call is bounded by a 0.05-second messaging time-out.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "ui/capture/capture_types.h"
#include "ui/capture/topology.h"

namespace kesu::ui::wgc_frame_source {

// One sampling; failures: "NSWorkspace class unavailable", "NSWorkspace.sharedWorkspace returned
// null", "NSWorkspace.frontmostApplication returned null", "frontmostApplication returned
// non-positive PID", "CGWindowListCopyWindowInfo returned null", "no normal-layer on-screen window
// for frontmost app". What cannot be learnt of the focus makes the focus unknown instead.
[[nodiscard]] std::expected<capture_types::ForegroundFacts, std::string> sample_foreground_facts(
    const capture_common::DisplayTopologySnapshot& topology);

}  // namespace kesu::ui::wgc_frame_source

namespace kesu::ui::capture_common {

using ForegroundSampling = std::expected<capture_types::ForegroundFacts, std::string>;

// The facts after the copy when the foreground window stayed the same (number, process,
// rectangle, visibility) and both samplings succeeded, else the reason; a focus that did not
// stay the same (both none, or both focused in the same window and process) becomes unknown.
[[nodiscard]] std::variant<capture_types::ForegroundFacts, capture_types::SharedText>
coherent_window_observation(ForegroundSampling before, ForegroundSampling after);

}  // namespace kesu::ui::capture_common
