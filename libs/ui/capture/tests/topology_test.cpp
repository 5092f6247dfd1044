// Capture sizes, the capture display's choice, coordinate conversions and MonitorInfo, on the
// stand-in's displays.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/sim/sim.h"
#include "ui/capture/mailbox.h"
#include "ui/capture/topology.h"

namespace kesu::ui {
namespace {

using capture_common::clamped_capture_dimensions;
using capture_common::DisplayDescriptor;
using capture_common::DisplayTopologySnapshot;

TEST(CaptureDimensions, FitTheLimits) {
  struct Case {
    double w, h, s;
    std::uint32_t width, height;
    bool downscaled;
  } cases[] = {
      {1440, 900, 2, 2880, 1800, false},   // fits as it is
      {6016, 3384, 1, 5461, 3072, true},   // the pixel budget: t = sqrt(16777216 / 20358144)
      {3008, 1692, 2, 5461, 3072, true},   // the same pixels at scale 2
      {2560, 1440, 2, 5120, 2880, false},  // just fits
      {10000, 100, 1, 8192, 81, true},     // the width limit: t = 0.8192
  };
  for (const auto& c : cases) {
    auto d = clamped_capture_dimensions(8192, 8192, 67'108'864, c.w, c.h, c.s);
    ASSERT_TRUE(d) << c.w;
    EXPECT_EQ(d->width, c.width) << c.w;
    EXPECT_EQ(d->height, c.height) << c.w;
    EXPECT_EQ(d->downscaled, c.downscaled) << c.w;
    EXPECT_EQ(d->x_scale, d->width / c.w);
  }
  auto big = clamped_capture_dimensions(8192, 8192, 67'108'864, 6016, 3384, 1);
  EXPECT_EQ(big->x_scale, 0.9077460106382979);
  EXPECT_EQ(big->y_scale, 0.9078014184397163);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Bad {
    std::uint32_t mw, mh;
    std::uint64_t mb;
    double w, h, s;
    const char* error;
  } bad[] = {
      {8192, 8192, 3, 100, 100, 1, "capture frame limits must allow at least one pixel"},
      {0, 8192, 67'108'864, 100, 100, 1, "capture frame limits must allow at least one pixel"},
      {8192, 8192, 67'108'864, 0, 100, 1,
       "display logical geometry and backing scale must be positive finite"},
      {8192, 8192, 67'108'864, 100, nan, 1,
       "display logical geometry and backing scale must be positive finite"},
      {8192, 8192, 67'108'864, 100, 100, -2,
       "display logical geometry and backing scale must be positive finite"},
  };
  for (const auto& b : bad)
    EXPECT_EQ(clamped_capture_dimensions(b.mw, b.mh, b.mb, b.w, b.h, b.s).error(), b.error);
  // One pixel within the byte budget always fits: 4 bytes give 1 x 1.
  auto tiny = clamped_capture_dimensions(8192, 8192, 4, 1440, 900, 2);
  EXPECT_EQ(tiny->width, 1u);
  EXPECT_EQ(tiny->height, 1u);
}

std::vector<DisplayDescriptor> two_displays() {
  return {{0, 0, 1440, 900, 2, 1, true}, {1440, -120, 1920, 1080, 1, 42, false}};
}

TEST(Snapshot, CaptureDisplayChoiceAndConversions) {
  capture_common::CaptureLimits limits;
  auto primary =
      DisplayTopologySnapshot::from_displays_for_target(two_displays(), std::nullopt, limits);
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->capture_index, 0u);
  auto other = DisplayTopologySnapshot::from_displays_for_target(two_displays(), 42, limits);
  EXPECT_EQ(other->capture_index, 1u);
  EXPECT_EQ(other->capture.width, 1920u);
  auto gone = DisplayTopologySnapshot::from_displays_for_target(two_displays(), 7, limits);
  EXPECT_EQ(gone->capture_index, 0u);  // a target that is not there falls back to the primary

  auto both = two_displays();
  both[1].is_primary = true;
  EXPECT_EQ(DisplayTopologySnapshot::from_displays_for_target(both, std::nullopt, limits).error(),
            "active displays contain multiple PRIMARY monitors");
  both[0].is_primary = both[1].is_primary = false;
  EXPECT_EQ(DisplayTopologySnapshot::from_displays_for_target(both, std::nullopt, limits).error(),
            "active displays contain no PRIMARY monitor");

  EXPECT_EQ(primary->logical_rect_to_capture(10, 20, 30.2, 40),
            (capture_types::CaptureRect{20, 40, 61, 80}));
  EXPECT_FALSE(primary->logical_rect_to_capture(10, 20, 0, 40));
  EXPECT_FALSE(primary->logical_rect_to_capture(10, 20, 30, -1));
  EXPECT_FALSE(primary->logical_rect_to_capture(1e300, 20, 30, 40));
  // On the second display the origin is its own logical origin times its own scale.
  EXPECT_EQ(other->logical_rect_to_capture(1440, -120, 10, 10),
            (capture_types::CaptureRect{1440, -120, 10, 10}));

  auto info = primary->monitor_info_for(1, limits);
  EXPECT_EQ(
      info.to_json(),
      R"({"dpi_scale":1.0,"height":1080,"id":"42","is_primary":false,"left":1440,"name":"Display 42","top":-120,"width":1920})");
  info.dpi_scale = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(info.to_json().starts_with(R"({"dpi_scale":null,)"));
  info.dpi_scale = 1.1f;  // the float's shortest form, not the double it widens to
  EXPECT_TRUE(info.to_json().starts_with(R"({"dpi_scale":1.1,)"));
}

class OnSim : public ::testing::Test {
 protected:
  void load(const char* json) {
    auto scenario = platform::sim::read_scenario(json);
    ASSERT_TRUE(scenario) << scenario.error();
    auto sim = platform::sim::use(*scenario);
    ASSERT_TRUE(sim) << sim.error();
    sim_ = *sim;
    ASSERT_TRUE(wgc_frame_source::select_capture_monitor(std::nullopt));
  }
  platform::sim::Sim* sim_ = nullptr;
};

constexpr const char* kDual =
    R"({"displays":[{"id":1,"main":true,"bounds":[0,0,1440,900],"mode":[2880,1800]},)"
    R"({"id":42,"bounds":[1440,-120,1920,1080],"mode":[1920,1080]}]})";

TEST_F(OnSim, SelectingTheCaptureMonitor) {
  load(kDual);
  auto chosen = wgc_frame_source::select_capture_monitor(" 42\t");
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->id, "42");
  EXPECT_EQ(capture_types::selected_capture_monitor_id(), "42");
  EXPECT_EQ(capture_types::active_capture_monitor(), chosen);
  EXPECT_EQ(wgc_frame_source::current_display_topology()->capture_display().display_id, 42u);
  EXPECT_EQ(wgc_frame_source::select_capture_monitor("+0042")->id, "42");
  EXPECT_EQ(capture_types::selected_capture_monitor_id(), "42");  // stored without sign and zeros

  struct Bad {
    const char* id;
    const char* error;
  } bad[] = {{"", "monitor_id must not be empty"},
             {"  ", "monitor_id must not be empty"},
             {"-1", "unknown monitor id: -1"},
             {" abc ", "unknown monitor id: abc"},
             {"4294967296", "unknown monitor id: 4294967296"},
             {"7", "unknown monitor id: 7"}};
  for (const auto& b : bad)
    EXPECT_EQ(wgc_frame_source::select_capture_monitor(b.id).error(), b.error) << b.id;
  EXPECT_EQ(capture_types::selected_capture_monitor_id(), "42");  // failures keep the selection

  auto back = wgc_frame_source::select_capture_monitor(std::nullopt);
  EXPECT_EQ(back->name, "Display 1 (Primary)");
  EXPECT_FALSE(capture_types::selected_capture_monitor_id());

  auto all = wgc_frame_source::list_monitors();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(
      (*all)[0].to_json(),
      R"j({"dpi_scale":2.0,"height":1800,"id":"1","is_primary":true,"left":0,"name":"Display 1 (Primary)","top":0,"width":2880})j");
}

TEST_F(OnSim, CaptureToLogicalAimsAtThePixelCentre) {
  load(kDual);
  auto p = wgc_frame_source::capture_to_logical(0, 0);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, std::pair(0.25, 0.25));
  ASSERT_TRUE(wgc_frame_source::select_capture_monitor("42"));
  EXPECT_EQ(*wgc_frame_source::capture_to_logical(1440, -120), std::pair(1440.5, -119.5));
}

// A hold follows every snapshot published after it was taken: a display change must not leave
// the input kernel converting points against the old capture display.
TEST_F(OnSim, HeldTopologyFollowsEveryPublication) {
  load(kDual);
  wgc_frame_source::TopologyHold hold;
  auto first = wgc_frame_source::current_display_topology_held(hold);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)->capture_display().display_id, 1u);
  EXPECT_EQ(*wgc_frame_source::current_display_topology_held(hold), *first);
  ASSERT_TRUE(wgc_frame_source::select_capture_monitor("42"));
  auto second = wgc_frame_source::current_display_topology_held(hold);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)->capture_display().display_id, 42u);
  EXPECT_EQ(*second, wgc_frame_source::current_display_topology_shared()->get());
}

TEST_F(OnSim, TopologyErrorsFromTheSystem) {
  load(kDual);
  struct Case {
    const char* op;
    const char* error;
  } cases[] = {
      {R"({"op":"knobs","knobs":{"active_list_error":1001}})",
       "CGGetActiveDisplayList failed with CGError 1001"},
      {R"({"op":"knobs","knobs":{"duplicate_main":true}})",
       "active displays contain multiple PRIMARY monitors"},
      {R"({"op":"set_displays","displays":[{"id":3,"main":true,"bounds":[0,0,0,900]}]})",
       "display 3 has invalid logical bounds 0x900"},
  };
  for (const auto& c : cases) {
    load(kDual);
    ASSERT_TRUE(sim_->apply(c.op));
    EXPECT_EQ(wgc_frame_source::list_monitors().error(), c.error);
  }
}

}  // namespace
}  // namespace kesu::ui
