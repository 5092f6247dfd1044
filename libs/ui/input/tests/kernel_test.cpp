#include "ui/input/kernel.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "base/testing/scratch_dir.h"
#include "device-link/protocol/action_json.h"
#include "platform/sim/sim.h"
#include "ui/capture/pacing.h"
#include "ui/capture/topology.h"

namespace kesu::ui::live_input {
namespace {

using action::Action;

// The kernel on the stand-in: one 1000 × 800 display at scale 1, its event log in a scratch
// folder.
class KernelOnSim : public ::testing::Test {
 protected:
  void SetUp() override {
    load("");
    auto k = Kernel::create();
    ASSERT_TRUE(k) << k.error().text();
    kernel_.emplace(std::move(*k));
  }
  void load(std::string_view extra) {
    const std::string json =
        R"({"displays":[{"id":1,"main":true,"bounds":[0,0,1000,800],"mode":[1000,800]}],)"
        R"("pointer":[500,400],"event_log":")" +
        (dir_ / "events.jsonl").native() + "\"" + std::string(extra) + "}";
    auto scenario = platform::sim::read_scenario(json);
    ASSERT_TRUE(scenario) << scenario.error();
    auto sim = platform::sim::use(*scenario);
    ASSERT_TRUE(sim) << sim.error();
    sim_ = *sim;
    ASSERT_TRUE(wgc_frame_source::select_capture_monitor(std::nullopt));
    // No capture runs here (earlier tests may have left arrivals): moves are not awaited.
    capture_types::CaptureArrivals::instance().end();
    std::filesystem::remove(dir_ / "events.jsonl");
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    std::istringstream in(testing::read_bytes(dir_ / "events.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  Outcome run(std::string_view json, Deadline deadline = std::nullopt, Preflight once = nullptr,
              Preflight each = nullptr, std::function<void()> boundary = nullptr) {
    auto a = base::json::read<Action>(json);
    EXPECT_TRUE(a) << json;
    return kernel_->execute_guarded_with_preflight_and_deadline(
        *a, cancelled_, std::move(once), std::move(each), std::move(boundary), deadline);
  }

  testing::ScratchDir dir_;
  platform::sim::Sim* sim_ = nullptr;
  std::optional<Kernel> kernel_;
  std::atomic<bool> cancelled_{false};
};

std::string text_of(const Outcome& r) {
  return r ? "ok" : r.error().text();
}

TEST_F(KernelOnSim, LimitsAreCheckedBeforeAnythingIsPosted) {
  const std::string astral = [] {
    std::string s;
    for (int i = 0; i < 4096; ++i) s += "\xF0\x9F\x98\x80";
    return s;
  }();
  const struct {
    std::string action;
    std::string want;
  } cases[] = {
      {R"({"type":"type_text","text":"ab","interval_ms":10001})",
       "input:invalid_type_text_interval"},
      {R"({"type":"type_text","text":")" + std::string(4097, 'a') + R"(","interval_ms":10001})",
       "input:invalid_type_text_interval"},
      {R"({"type":"type_text","text":")" + std::string(4097, 'a') + R"("})",
       "input:type_text_too_long"},
      {R"({"type":"scroll","x":1,"y":1,"horizontal":101,"vertical":0,"modifiers":[]})",
       "input:invalid_scroll_amount"},
      {R"({"type":"scroll","x":1,"y":1,"horizontal":0,"vertical":-101,"modifiers":[]})",
       "input:invalid_scroll_amount"},
      {R"({"type":"hold_key","key":"a","modifiers":[],"duration_ms":10001})",
       "input:invalid_hold_duration"},
      {R"({"type":"hold_mouse_at","x":1,"y":1,"button":"left","modifiers":[],"duration_ms":0})",
       "input:invalid_hold_duration"},
      {R"({"type":"mouse_click_at","x":1,"y":1,"button":"left","clicks":0,"modifiers":[]})",
       "input:invalid_click_count"},
      {R"({"type":"click_at","x":1000,"y":5})", "input:coordinate_out_of_bounds"},
      {R"({"type":"drag_path","points":[[10,10],[20,20],[999,800],[30,30]]})",
       "input:coordinate_out_of_bounds"},
  };
  for (const auto& c : cases) {
    bool boundary = false;
    EXPECT_EQ(text_of(run(c.action, std::nullopt, nullptr, nullptr, [&] { boundary = true; })),
              c.want)
        << c.action.substr(0, 80);
    EXPECT_FALSE(boundary);
  }
  EXPECT_TRUE(events().empty());
  // At the limits: accepted.
  EXPECT_EQ(text_of(run(R"({"type":"type_text","text":")" + astral + R"("})")), "ok");
  EXPECT_EQ(events().size(), 2u * 512);  // 8192 UTF-16 units in chunks of 16
  EXPECT_EQ(
      text_of(
          run(R"({"type":"scroll","x":1,"y":1,"horizontal":100,"vertical":-100,"modifiers":[]})")),
      "ok");
  EXPECT_EQ(text_of(run(R"({"type":"type_text","text":"a","interval_ms":10000})")), "ok");
}

TEST_F(KernelOnSim, EntryTestsComeFirst) {
  bool ran = false;
  auto mark = [&] {
    ran = true;
    return Outcome{};
  };
  const auto past = Clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(
      text_of(run(R"({"type":"click_at","x":5,"y":5})", past, mark, mark, [&] { ran = true; })),
      "input:task_deadline_exhausted");
  cancelled_ = true;
  EXPECT_EQ(text_of(run(R"({"type":"click_at","x":5,"y":5})", past, mark, mark)),
            "input:cancelled");
  EXPECT_FALSE(ran);
  EXPECT_TRUE(events().empty());
}

TEST_F(KernelOnSim, OncePreflightRunsOnceAndBoundaryBeforeTheFirstEvent) {
  int once = 0, each = 0, boundary = 0;
  std::size_t events_at_boundary = 99;
  auto r = run(R"({"type":"drag_path","points":[[10,10],[20,20],[30,30]]})", std::nullopt,
               [&] {
                 ++once;
                 return Outcome{};
               },
               [&] {
                 ++each;
                 return Outcome{};
               },
               [&] {
                 ++boundary;
                 events_at_boundary = events().size();
               });
  EXPECT_EQ(text_of(r), "ok");
  EXPECT_EQ(once, 1);
  EXPECT_EQ(each, 4);  // three moves and one press
  EXPECT_EQ(boundary, 1);
  EXPECT_EQ(events_at_boundary, 0u);
  // A failing pre-flight ends the action with its own failure; the press is released.
  auto refused = run(R"({"type":"press_modified_key","modifiers":["shift","control"],"key":"a"})",
                     std::nullopt, nullptr, [n = 0]() mutable -> Outcome {
                       if (++n == 2) return std::unexpected(Failure::message("device_link_lost"));
                       return {};
                     });
  EXPECT_EQ(text_of(refused), "device_link_lost");
  const auto log = events();
  ASSERT_EQ(log.size(), 5u + 2u);  // the drag, then shift down and up
  EXPECT_NE(log[5].find(R"("type":10,"keycode":56)"), std::string::npos);
  EXPECT_NE(log[6].find(R"("type":11,"keycode":56,"flags":0)"), std::string::npos);
}

TEST_F(KernelOnSim, WhatTheUserHoldsIsNeverPressed) {
  ASSERT_TRUE(sim_->apply(R"({"op":"key","code":54})"));  // right command
  EXPECT_EQ(text_of(run(R"({"type":"press_key","key":"a"})")), "input:input_already_held");
  EXPECT_EQ(text_of(run(R"({"type":"type_text","text":"a"})")), "input:input_already_held");
  ASSERT_TRUE(sim_->apply(R"({"op":"key","code":54,"down":false})"));
  ASSERT_TRUE(sim_->apply(R"({"op":"key","code":1})"));  // s
  EXPECT_EQ(text_of(run(R"({"type":"press_key","key":"s"})")), "input:input_already_held");
  EXPECT_TRUE(events().empty());
}

TEST_F(KernelOnSim, CancellingAHoldEndsItAndReleases) {
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancelled_ = true;
  });
  const auto start = Clock::now();
  auto r = run(R"({"type":"hold_key","key":"a","modifiers":["shift"],"duration_ms":5000})");
  canceller.join();
  EXPECT_EQ(text_of(r), "input:cancelled");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  const auto log = events();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_NE(log[2].find(R"("type":11,"keycode":0)"), std::string::npos);
  EXPECT_NE(log[3].find(R"("type":11,"keycode":56)"), std::string::npos);
}

TEST_F(KernelOnSim, APreflightFailureDuringAHoldComesBackAsItsText) {
  // A hold long enough that the fourth pre-flight falls within it however slowly it is checked.
  int n = 0;
  auto r = run(R"({"type":"hold_key","key":"a","modifiers":[],"duration_ms":5000})", std::nullopt,
               nullptr, [&]() -> Outcome {
                 if (++n > 3)
                   return std::unexpected(Failure(InputFailureCode::CursorPositionMismatch));
                 return {};
               });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().input(), nullptr);
  EXPECT_EQ(r.error().text(), "input:cursor_position_mismatch");
}

TEST_F(KernelOnSim, MultiClickCounting) {
  auto& b = kernel_->backend();
  BoundarySlot none;
  auto press = [&](std::uint8_t button) {
    ASSERT_TRUE(b.button_event_with_boundary(button, false, none));
    ASSERT_TRUE(b.button_event_with_boundary(button, true, none));
  };
  auto states = [&] {
    std::string out;
    for (const auto& line : events()) {
      if (line.find(R"("type":1,)") == std::string::npos &&
          line.find(R"("type":3,)") == std::string::npos)
        continue;
      out += line.substr(line.find("click_state") + 13, 1);
    }
    return out;
  };
  press(0);
  ASSERT_TRUE(sim_->apply(R"({"op":"move_pointer","x":503.5,"y":400})"));
  press(0);
  press(0);
  press(0);
  ASSERT_TRUE(sim_->apply(R"({"op":"move_pointer","x":508,"y":400})"));  // 4.5 away
  press(0);
  press(1);  // another button
  press(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(501));
  press(1);
  EXPECT_EQ(states(), "12331121");
}

TEST_F(KernelOnSim, WithoutTrustTheBoundaryNeverRuns) {
  ASSERT_TRUE(sim_->apply(R"({"op":"set_accessibility","trusted":false})"));
  bool boundary = false;
  EXPECT_EQ(text_of(run(R"({"type":"click_at","x":5,"y":5})", std::nullopt, nullptr, nullptr,
                        [&] { boundary = true; })),
            std::string(kAccessibilityRequired));
  EXPECT_FALSE(boundary);
  EXPECT_TRUE(events().empty());
}

TEST(PointConversion, TheCentreOfACapturePixel) {
  auto scenario = platform::sim::read_scenario(
      R"({"displays":[{"id":1,"main":true,"bounds":[0,0,1440,900],"mode":[2880,1800]},)"
      R"({"id":2,"bounds":[1440,0,800,600],"mode":[800,600]}],"pointer":[0.25,0.25]})");
  ASSERT_TRUE(scenario);
  ASSERT_TRUE(platform::sim::use(*scenario));
  ASSERT_TRUE(wgc_frame_source::select_capture_monitor(std::nullopt));
  auto kernel = Kernel::create();
  ASSERT_TRUE(kernel);
  auto& b = kernel->backend();
  EXPECT_TRUE(b.verify_point(0, 0));  // (0.25, 0.25)
  EXPECT_TRUE(b.verify_point(4, 4).error().is(InputFailureCode::CursorPositionMismatch));
  // Right of the capture display lies the second display; below both, nothing.
  EXPECT_TRUE(b.validate_point(2880 + 100, 10));
  EXPECT_TRUE(
      b.validate_point(2880 + 1600, 10).error().is(InputFailureCode::CoordinateOutOfBounds));
  EXPECT_TRUE(b.validate_point(10, 1800).error().is(InputFailureCode::CoordinateOutOfBounds));
}

TEST(DeadlinePassed, AnswersAsTheExactClockDoes) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  const auto now = Clock::now();
  const struct {
    Clock::time_point deadline;
    bool passed;
  } cases[] = {
      {Clock::time_point::min(), true}, {now - hours(1), true},
      {now - milliseconds(1), true},    {now, true},
      {now + hours(1), false},          {Clock::time_point::max(), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(deadline_passed(c.deadline), c.passed) << c.deadline.time_since_epoch().count();
  // Within the coarse clock's margin the exact one decides: the first "passed" is not early.
  const auto near = Clock::now() + milliseconds(20);
  while (!deadline_passed(near)) {
  }
  EXPECT_GE(Clock::now(), near);
}

}  // namespace
}  // namespace kesu::ui::live_input
