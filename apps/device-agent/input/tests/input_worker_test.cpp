#include "device-agent/input/input_worker.h"

#include <gtest/gtest.h>

#include <limits>

#include "device-agent/input/preflight.h"
#include "device-link/protocol/action_json.h"
#include "platform/sim/sim.h"
#include "ui/capture/topology.h"

namespace kesu::device_agent::input {
namespace {

namespace li = ui::live_input;
using action::Action;

TEST(CommandDeadline, FromTheCaptureClockToTheMonotonicClock) {
  const auto now = li::Clock::now();
  constexpr auto kNever = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(command_deadline(kNever, 5, now), std::nullopt);
  // Far expiries cannot be represented: no deadline, rather than an overflow.
  EXPECT_EQ(command_deadline(std::uint64_t{1} << 63, 5, now), std::nullopt);
  EXPECT_EQ(command_deadline(kNever - 1, 5, now), std::nullopt);
  // A failed, zero or late reading is due now.
  EXPECT_EQ(command_deadline(100, std::nullopt, now), now);
  EXPECT_EQ(command_deadline(100, 0, now), now);
  EXPECT_EQ(command_deadline(100, 100, now), now);
  // 1.5 s and 100 ns units below a second.
  EXPECT_EQ(command_deadline(15'000'010, 10, now), now + std::chrono::milliseconds(1500));
  EXPECT_EQ(command_deadline(13, 10, now), now + std::chrono::nanoseconds(300));
}

TEST(FailureCode, InputCodesAcceptedTextsAndTheRest) {
  const struct {
    li::Failure failure;
    bool entered;
    std::string want;
  } cases[] = {
      {li::InputFailureCode::Cancelled, true, "input:cancelled"},
      {li::InputFailure{li::InputFailureCode::PartialTextInput, 1, 2}, false,
       "input:partial_text_input"},
      // A pre-flight's failure that passed through a wait comes back as its text.
      {li::Failure::message("input:cursor_position_mismatch"), true,
       "input:cursor_position_mismatch"},
      {li::Failure::message("input:blocked_by_client_window"), false,
       "input:blocked_by_client_window"},
      {li::Failure::message(std::string(li::kAccessibilityRequired)), false, "input_rejected"},
      {li::Failure::message("CGEventCreateKeyboardEvent returned null"), true,
       "os_outcome_unknown"},
      {li::Failure::invalid_input("text input contains NUL"), false, "input_rejected"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_code(c.failure, c.entered), c.want);
}

Action read(std::string_view json) {
  auto a = base::json::read<Action>(json);
  EXPECT_TRUE(a) << json;
  return a ? *a : Action{};
}

TEST(RequestedPoint, ThePointOfPointerActionsAndNoneForKeys) {
  const struct {
    std::string_view action;
    std::string_view want;
  } cases[] = {
      {R"({"type":"click_at","x":120,"y":-4})", "Some((120, -4))"},
      {R"({"type":"scroll","x":1,"y":2,"horizontal":1,"vertical":0,"modifiers":[]})",
       "Some((1, 2))"},
      {R"({"type":"drag_path","points":[[5,6],[7,8]]})", "Some((5, 6))"},
      {R"({"type":"drag_path","points":[]})", "None"},
      {R"({"type":"type_text","text":"x"})", "None"},
      {R"({"type":"hold_key","key":"a","modifiers":[],"duration_ms":5})", "None"},
  };
  for (const auto& c : cases) EXPECT_EQ(requested_point_text(read(c.action)), c.want) << c.action;
}

TEST(CheckCaptureSource, UnavailableChangedOrTheSame) {
  const device_link::SessionIdentity id{"t", "d", "s", "k"};
  const auto scoped = device_link::scoped_source_id(id, "sck:1");
  ASSERT_TRUE(scoped);
  EXPECT_EQ(check_capture_source(id, *scoped, std::nullopt), "capture_unavailable");
  EXPECT_EQ(check_capture_source(id, *scoped, std::string()), "capture_unavailable");
  EXPECT_EQ(check_capture_source(id, *scoped, "sck:1"), std::nullopt);
  EXPECT_EQ(check_capture_source(id, *scoped, "sck:2"), "capture_source_changed");
  const device_link::SessionIdentity other{"t", "d", "s2", "k"};
  EXPECT_EQ(check_capture_source(other, *scoped, "sck:1"), "capture_source_changed");
}

TEST(DecisionRegion, NoFrameWithPixelsCountsAsUnchanged) {
  action::DecisionRegion region{{0, 0, 4, 4}, "00", std::nullopt, std::nullopt};
  EXPECT_FALSE(decision_region_changed(region, std::nullopt));
  ui::capture_types::CurrentPrimaryScreenCapture unavailable;
  unavailable.pixels = std::string("capture_unavailable");
  EXPECT_FALSE(decision_region_changed(region, unavailable));
}

// The window list and the frontmost application of the stand-in decide the client-window test.
TEST(ClientWindow, BlocksOnlyTheClientsOwnFrontWindow) {
  const std::string me = std::to_string(::getpid());
  auto scenario = platform::sim::read_scenario(
      R"({"displays":[{"id":1,"main":true,"bounds":[0,0,1000,800],"mode":[1000,800]}],)"
      R"("frontmost":{"pid":)" +
      me +
      R"(},"windows":[)"
      R"({"pid":)" +
      me +
      R"(,"bounds":[0,0,100,100],"alpha":0},)"
      R"({"pid":)" +
      me +
      R"(,"bounds":[100,0,100,100]},)"
      R"({"pid":42,"bounds":[0,0,1000,800]}]})");
  ASSERT_TRUE(scenario) << scenario.error();
  ASSERT_TRUE(platform::sim::use(*scenario));
  ASSERT_TRUE(ui::wgc_frame_source::select_capture_monitor(std::nullopt));
  const struct {
    std::string_view action;
    bool blocked;
  } cases[] = {
      {R"({"type":"click_at","x":150,"y":50})", true},
      {R"({"type":"click_at","x":50,"y":50})", false},  // the transparent overlay is skipped
      {R"({"type":"click_at","x":500,"y":500})", false},
      {R"({"type":"move_to","x":150,"y":50})", false},
      {R"({"type":"drag_path","points":[[500,500],[150,50]]})", true},
      {R"({"type":"drag_path","points":[[500,500],[150,50],[600,600]]})", false},
      {R"({"type":"type_text","text":"x"})", true},  // this process is frontmost
      {R"({"type":"press_modified_key","modifiers":["meta"],"key":"tab"})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(target_under_client_window(read(c.action)), c.blocked) << c.action;
  EXPECT_FALSE(is_client_process(0));
  EXPECT_TRUE(is_client_process(::getpid()));
  EXPECT_FALSE(is_client_process(1));
}

}  // namespace
}  // namespace kesu::device_agent::input
