// The capture worker's numbering: revisions that continue above a restart, times that strictly
// increase across captures and unavailable reports, and what each publication keeps; and its
// thread on the stand-in's screen, which sleeps while the capture is held until the stop.
#include "device-agent/capture/capture_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/testing/thread_wakes.h"
#include "platform/sim/sim.h"
#include "ui/capture/topology.h"

namespace kesu::device_agent::capture {
namespace {

namespace ct = ui::capture_types;

const device_link::SessionIdentity kIdentity{"t1", "d1", "s", "c"};

ct::CurrentPrimaryScreenCapture frame(std::optional<std::uint64_t> revision, std::int64_t time,
                                      bool image = true) {
  ct::CurrentPrimaryScreenCapture c;
  c.revision = revision;
  c.width = 4;
  c.height = 2;
  c.origin_x = 10;
  c.origin_y = 20;
  if (image) {
    c.pixels = ct::shared_bytes(ct::Bytes(std::vector<std::uint8_t>(32, 1)));
  } else {
    c.pixels = std::string("no sample");
  }
  c.observation =
      ct::WindowObservation{ct::shared_text("unknown"), ct::shared_text("sck:1"), time, 0};
  return c;
}

TEST(CapturePublisher, TimesStrictlyIncreaseAcrossCapturesAndReports) {
  CapturePublisher p(kIdentity);
  std::optional<std::string> key;
  auto s = p.on_capture(frame(0, 100), 1000, key);
  EXPECT_EQ(key, "sck:1");
  EXPECT_EQ(s.capture->observation->system_relative_100ns, 100);
  EXPECT_FALSE(s.unavailable);

  // Two unavailable captures observed at the same clock reading.
  s = p.on_capture(frame(1, 200, false), 1000, key);
  EXPECT_FALSE(key);
  EXPECT_EQ(s.unavailable->observed_100ns, 1000u);
  EXPECT_EQ(s.unavailable->width, 4u);
  EXPECT_EQ(s.unavailable->origin_y, 20);
  EXPECT_EQ(s.capture->revision, 0u);  // the last capture stays beside the report
  s = p.on_capture(frame(2, 200, false), 1000, key);
  EXPECT_EQ(s.unavailable->observed_100ns, 1001u);

  // A capture timed before the report is published after it, and the report stays.
  s = p.on_capture(frame(3, 900), 1005, key);
  EXPECT_EQ(s.capture->observation->system_relative_100ns, 1002);
  EXPECT_EQ(s.unavailable->observed_100ns, 1001u);
  EXPECT_EQ(s.capture->revision, 3u);

  // The capture ends: a report of the last capture's geometry, later still.
  auto ended = p.on_end(50);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->unavailable->observed_100ns, 1003u);
  EXPECT_EQ(ended->unavailable->identity.session_id, "s");
}

TEST(CapturePublisher, RevisionsContinueAboveARestart) {
  CapturePublisher p(kIdentity);
  EXPECT_FALSE(p.on_end(10));  // nothing published yet: no report
  std::optional<std::string> key;
  (void)p.on_capture(frame(4, 1), 10, key);
  (void)p.on_capture(frame(9, 2), 10, key);
  (void)p.on_capture(frame(std::nullopt, 3), 10, key);
  p.restarted();
  auto s = p.on_capture(frame(0, 4), 10, key);
  EXPECT_EQ(s.capture->revision, 10u);  // one above the highest published
  s = p.on_capture(frame(1, 5), 10, key);
  EXPECT_EQ(s.capture->revision, 11u);
  p.restarted();
  s = p.on_capture(frame(UINT64_MAX, 6), 10, key);
  EXPECT_EQ(s.capture->revision, UINT64_MAX);  // saturating
}

// A held capture hands off nothing: the worker waits without waking now and then to look for a
// stop (it looked five times a second), and the stop still ends it.
TEST(CaptureWorker, SleepsThroughAHeldCaptureUntilTheStop) {
  using namespace std::chrono_literals;
  auto scenario = platform::sim::read_scenario(
      R"({"displays":[{"id":1,"main":true,"bounds":[0,0,320,200],"mode":[320,200]}]})");
  ASSERT_TRUE(scenario) << scenario.error();
  ASSERT_TRUE(platform::sim::use(*scenario));
  ASSERT_TRUE(ui::wgc_frame_source::select_capture_monitor(std::nullopt));
  ui::capture_common::CapturePacing pacing;  // held
  auto pixels = ui::wgc_frame_source::CurrentPrimaryScreenPixels::with_pacing(pacing);
  ASSERT_TRUE(pixels) << pixels.error();
  auto controls = AgentControls::create();
  auto [status, captures] = base::async::watch::channel(LatestCaptureState{});
  std::optional<CaptureWorker> worker;
  worker.emplace(CaptureWorkerInputs{kIdentity, std::move(*pixels), controls,
                                     std::make_shared<CaptureRecords>(), std::move(status), pacing,
                                     std::make_shared<std::atomic<bool>>(false)});
  while (testing::thread_wakes("capture-worker").threads == 0) std::this_thread::yield();

  const auto before = testing::thread_wakes("capture-worker").wakes;
  std::this_thread::sleep_for(2s);  // the quiet spell: ten wakes before
  EXPECT_LE(testing::thread_wakes("capture-worker").wakes - before, 3u);

  controls->request_stop();
  worker.reset();  // joins: the stop reached the waiting worker
  EXPECT_EQ(testing::thread_wakes("capture-worker").threads, 0u);
}

}  // namespace
}  // namespace kesu::device_agent::capture
