// The capture-demand rule, what the setters write into the pacing, and the capture progress.
#include <gtest/gtest.h>

#include <thread>

#include "device-agent/capture/capture_demand.h"

namespace kesu::device_agent::capture {
namespace {

using Settings = CaptureDemand::Settings;

Settings pacing_settings(const ui::capture_common::CapturePacing& pacing) {
  auto& s = pacing.state();
  return {s.hold.load(), s.active.load(), s.min_interval_ms.load()};
}

TEST(CaptureDemand, TheRule) {
  struct Case {
    std::optional<std::uint64_t> pace;
    bool held, link, remote;
    Settings want;
  };
  const Case cases[] = {
      {std::nullopt, true, false, false, {true, false, 0}},  // a fresh start: held and idle
      {std::nullopt, false, true, false, {false, true, 0}},
      {1000, false, true, false, {false, true, 1000}},
      {std::nullopt, true, false, true, {false, true, 250}},  // a peer watches a held service
      {100, true, false, true, {false, true, 100}},
      {1000, true, false, true, {false, true, 250}},
      {std::nullopt, false, true, true, {false, true, 0}},  // unheld, unpaced, streaming
      {std::nullopt, false, false, true, {false, true, 250}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CaptureDemand::settings_for(c.pace, c.held, c.link, c.remote), c.want)
        << c.pace.value_or(0) << c.held << c.link << c.remote;
  }
}

TEST(CaptureDemand, SettersRewriteThePacing) {
  ui::capture_common::CapturePacing pacing;
  pacing.state().hold.store(false);  // whatever it held, creation holds
  auto demand = CaptureDemand::create(pacing);
  EXPECT_EQ(pacing_settings(pacing), (Settings{true, false, 0}));
  const auto wakes = pacing.state().wake_seq.load();

  demand.set_frames_held(false);
  demand.set_link_streaming(true);
  EXPECT_EQ(pacing_settings(pacing), (Settings{false, true, 0}));
  EXPECT_GT(pacing.state().wake_seq.load(), wakes);
  demand.set_pace(true, 1000);
  EXPECT_EQ(pacing_settings(pacing), (Settings{false, true, 1000}));
  demand.set_remote_streaming(true);
  EXPECT_EQ(pacing_settings(pacing), (Settings{false, true, 250}));
  demand.set_pace(false, 0);  // frames_pace 0 or absent: no pace
  EXPECT_EQ(pacing_settings(pacing), (Settings{false, true, 0}));
  demand.set_frames_held(true);
  demand.set_remote_streaming(false);  // the last peer leaves: the service's settings again
  EXPECT_EQ(pacing_settings(pacing), (Settings{true, true, 0}));
}

TEST(CaptureProgress, RisesOnlyAndWakesWaiters) {
  CaptureProgress progress;
  progress.publish_capture_progress(5);
  progress.publish_capture_progress(3);
  EXPECT_EQ(progress.current(), 5u);
  std::thread later([&] { progress.publish_capture_progress(9); });
  EXPECT_TRUE(progress.wait_for(9, std::chrono::steady_clock::now() + std::chrono::seconds(10),
                                [] { return false; }));
  later.join();
  EXPECT_FALSE(progress.wait_for(
      10, std::chrono::steady_clock::now() + std::chrono::milliseconds(20), [] { return false; }));
  EXPECT_TRUE(progress.wait_for(10, std::chrono::steady_clock::now() + std::chrono::seconds(10),
                                [] { return true; }));
}

}  // namespace
}  // namespace kesu::device_agent::capture
