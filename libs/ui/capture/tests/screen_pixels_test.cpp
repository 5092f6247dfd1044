// The capture thread on the stand-in: the one-slot handoff, numbering, the pacing rule (refreshes
// on a static screen, intervals, edges, sampling), rebuilds after display changes and failures
// with their back-off, and what dropping the pixel source ends.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/sim/sim.h"
#include "ui/capture/screen_pixels.h"
#include "ui/capture/topology.h"

namespace kesu::ui {
namespace {

using namespace std::chrono_literals;
using capture_common::CapturePacing;
using capture_common::LatestHandoff;
using capture_types::CurrentPrimaryScreenCapture;
using wgc_frame_source::CurrentPrimaryScreenPixels;
using wgc_frame_source::RebuildBackoff;
using Clock = std::chrono::steady_clock;

CurrentPrimaryScreenCapture unavailable(std::string text) {
  CurrentPrimaryScreenCapture c;
  c.pixels = std::move(text);
  return c;
}

TEST(Handoff, KeepsOnlyTheNewestAndEndsForGood) {
  LatestHandoff h;
  EXPECT_FALSE(h.take(Clock::now() + 10ms));  // nothing within the time
  EXPECT_TRUE(h.publish(unavailable("first"), 1));
  EXPECT_TRUE(h.publish(unavailable("second"), 2));  // replaces the untaken first
  auto t = h.take(std::nullopt);
  EXPECT_EQ(*(*t)->capture.unavailable(), "second");
  EXPECT_EQ((*t)->frame, 2u);
  EXPECT_FALSE(h.take(Clock::now()));  // taken out

  EXPECT_TRUE(h.publish(unavailable("third"), 3));
  h.end_with("current primary-screen pixels domain ended");
  h.end_with("later texts lose");
  EXPECT_FALSE(h.publish(unavailable("refused"), 4));
  for (int i = 0; i < 2; ++i) {  // the slot was emptied; the end text is answered for ever
    EXPECT_EQ(h.take(std::nullopt)->error(), "current primary-screen pixels domain ended");
  }

  // A waiter is woken by a publish from another thread.
  LatestHandoff w;
  std::thread publisher([&] {
    std::this_thread::sleep_for(20ms);
    (void)w.publish(unavailable("late"), 9);
  });
  auto late = w.take(std::nullopt);
  publisher.join();
  EXPECT_EQ((*late)->frame, 9u);
}

TEST(RebuildBackoff, RetryTimes) {
  // Attempt times in milliseconds after a failure, for a capture that wants frames (the first
  // rebuild is immediate) and for one that is held (timed attempts only).
  auto attempts = [](bool demanded) {
    RebuildBackoff b;
    const auto t0 = Clock::time_point{};
    std::vector<long> at;
    auto now = t0;
    if (demanded) b.immediate_failed(now);
    for (int i = 0; i < 6; ++i) {
      now = b.next_attempt(now);
      at.push_back(static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(now - t0).count()));
      b.timed_failed(now);
    }
    return at;
  };
  EXPECT_EQ(attempts(true), (std::vector<long>{500, 2500, 6500, 14500, 22500, 30500}));
  EXPECT_EQ(attempts(false), (std::vector<long>{500, 1500, 3500, 7500, 15500, 23500}));
  RebuildBackoff b;
  b.timed_failed(Clock::time_point{});
  b.succeeded();
  EXPECT_EQ(b.backoff, RebuildBackoff::kInitial);
  EXPECT_FALSE(b.retry_at);
}

constexpr const char* kScreen = R"({
  "displays":[{"id":1,"main":true,"bounds":[0,0,320,200],"mode":[640,400]ANIMATION}],
  "pointer":[1000,1000],
  "frontmost":{"pid":501,"bundle_id":"com.example.editor"},
  "windows":[{"pid":501,"number":77,"bounds":[10,10,100,100]}],
  "focus":{"element":{"role":"AXTextArea","position":[20,20],"size":[50,50]}}KNOBS})";

class Pixels : public ::testing::Test {
 protected:
  void use(double animation_hz, const std::string& knobs = "") {
    std::string s = kScreen;
    s.replace(s.find("ANIMATION"), 9,
              animation_hz > 0 ? ",\"animation_hz\":" + std::to_string(animation_hz) : "");
    s.replace(s.find("KNOBS"), 5, knobs.empty() ? "" : ",\"knobs\":" + knobs);
    auto sim = platform::sim::use(*platform::sim::read_scenario(s));
    ASSERT_TRUE(sim) << sim.error();
    sim_ = *sim;
    ASSERT_TRUE(wgc_frame_source::select_capture_monitor(std::nullopt));
  }
  void apply(const std::string& op) {
    auto r = sim_->apply(op);
    ASSERT_TRUE(r) << op << ": " << r.error();
  }
  void demand(bool active, std::uint64_t min_interval_ms = 0) {
    pacing_.state().hold = false;
    pacing_.state().active = active;
    pacing_.state().min_interval_ms = min_interval_ms;
    pacing_.notify_wake();
  }
  // The next capture within a generous limit.
  CurrentPrimaryScreenCapture next(CurrentPrimaryScreenPixels& p, Clock::duration limit = 5s) {
    auto c = p.wait_current_until(Clock::now() + limit);
    if (!c) {
      ADD_FAILURE() << "no capture in time";
      return unavailable("none");
    }
    if (!*c) {
      ADD_FAILURE() << c->error();
      return unavailable(c->error());
    }
    return std::move(**c);
  }
  platform::sim::Sim* sim_ = nullptr;
  CapturePacing pacing_;
};

TEST_F(Pixels, WithoutPermissionNothingStarts) {
  use(0);
  apply(R"({"op":"set_permission","granted":false})");
  const auto starts = sim_->start_requests();
  auto p = CurrentPrimaryScreenPixels::with_pacing(pacing_);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(),
            "macOS Screen Recording permission is required (CGPreflightScreenCaptureAccess "
            "returned false)");
  EXPECT_EQ(sim_->start_requests(), starts);
}

TEST_F(Pixels, NumbersCapturesAndGivesThemRevisions) {
  use(30);
  demand(true, 100);
  auto p = CurrentPrimaryScreenPixels::with_pacing(pacing_);
  ASSERT_TRUE(p) << p.error();
  for (std::uint64_t i = 0; i < 4; ++i) {
    auto c = next(*p);
    ASSERT_TRUE(c.rgba()) << *c.unavailable();
    EXPECT_EQ(c.revision, i);
    EXPECT_EQ(p->latest_frame(), i + 1);
    EXPECT_EQ(c.width, 640u);
    ASSERT_TRUE(c.observation);
    EXPECT_TRUE(c.observation->source_id->ends_with(":display=1:origin=0,0:size=640x400"));
    EXPECT_EQ(std::get<capture_types::ForegroundFacts>(c.observation->facts).foreground.hwnd, 77u);
  }
}

TEST_F(Pixels, ARefreshOnAStaticScreenIsServedAtOnce) {
  use(0);  // a still screen: the stream delivers one sample at start, then nothing
  auto p = CurrentPrimaryScreenPixels::with_pacing(pacing_);  // held: nothing is read
  ASSERT_TRUE(p) << p.error();
  // Until the stream's first sample has arrived, a refresh finds nothing to read (frame 0).
  std::uint64_t served = 0;
  for (int i = 0; i < 100 && served == 0; ++i) {
    served = pacing_.flush_pending_frame(2s).value_or(99);
    if (served == 0) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(served, 1u);  // the waiting sample is read for it
  auto c = next(*p);
  EXPECT_EQ(c.revision, 0u);
  const auto begun = Clock::now();
  EXPECT_EQ(pacing_.flush_pending_frame(5s), 1u);  // nothing newer: the last capture serves it
  EXPECT_LT(Clock::now() - begun, 2s);
  EXPECT_FALSE(pacing_.pending_refresh_req().first);
  EXPECT_FALSE(p->wait_current_until(Clock::now() + 50ms));  // and nothing new was published
}

TEST_F(Pixels, IntervalsAndTheEdgesThatSkipThem) {
  use(60);
  demand(true, 5000);  // paced at the 1000 ms cap
  auto p = CurrentPrimaryScreenPixels::with_pacing(pacing_);
  ASSERT_TRUE(p) << p.error();
  auto a = next(*p);
  auto b = next(*p);
  const auto gap_ms = (*b.captured_at_unix_ms - *a.captured_at_unix_ms);
  EXPECT_GE(gap_ms, 950u);
  EXPECT_LT(gap_ms, 2500u);  // not 5000

  // Inactive (idle), then active again: the next capture comes without waiting out the interval.
  demand(false, 5000);
  std::this_thread::sleep_for(50ms);
  const auto turned_on = Clock::now();
  demand(true, 5000);
  (void)next(*p);
  EXPECT_LT(Clock::now() - turned_on, 700ms);
}

TEST_F(Pixels, SamplingPacesForATemporalCollection) {
  use(60);
  demand(true, 60'000);
  auto p = CurrentPrimaryScreenPixels::with_pacing(pacing_);
  ASSERT_TRUE(p) << p.error();
  auto first = next(*p);
  auto h = p->feed().prepare({*first.observation->source_id,
                              first.width,
                              first.height,
                              first.origin_x,
                              first.origin_y,
                              {0, 0, 32, 32},
                              2000,
                              4});
  ASSERT_TRUE(h) << h.error();
  ASSERT_TRUE(h->trigger());
  auto snap = h->wait();
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->stop_reason, "duration_elapsed");
  // At the one-a-minute pacing there would be one at most; sampling takes one about every 33 ms
  // of the 60 Hz display (a loaded machine takes far fewer, but more than one), one sample in each
  // quarter of the time that has a frame.
  EXPECT_GE(snap->eligible_frames, 2u);
  EXPECT_GE(snap->samples.size(), 2u);
  EXPECT_LE(snap->samples.size(), 4u);
  for (const auto& s : snap->samples) {
    EXPECT_EQ((*s.rgba())->size(), 32u * 32 * 4);
    EXPECT_GT(s.observation->system_relative_100ns,
              static_cast<std::int64_t>(snap->requested_start_100ns));
  }
}

TEST_F(Pixels, RebuildsAfterADisplayChangeAndALostStream) {
  use(30);
  demand(true, 50);
  auto p = CurrentPrimaryScreenPixels::with_pacing(pacing_);
  ASSERT_TRUE(p) << p.error();
  const std::string first = *next(*p).observation->source_id;
  const auto session = std::stoull(first.substr(4));
  apply(R"({"op":"set_mode","display":1,"width":960,"height":600})");
  std::string key;
  for (int i = 0; i < 100 && !key.ends_with("size=960x600"); ++i) {
    auto c = next(*p);
    if (c.observation) key = *c.observation->source_id;
  }
  EXPECT_EQ(key, "sck:" + std::to_string(session + 1) + ":display=1:origin=0,0:size=960x600");

  apply(R"({"op":"stop_streams","error":"display unplugged"})");  // read, then rebuilt at once
  for (int i = 0; i < 100 && key.starts_with("sck:" + std::to_string(session + 1) + ":"); ++i) {
    auto c = next(*p);
    if (c.observation) key = *c.observation->source_id;
  }
  EXPECT_EQ(key, "sck:" + std::to_string(session + 2) + ":display=1:origin=0,0:size=960x600");
}

TEST_F(Pixels, AStreamThatCannotStartIsRetriedWithBackoff) {
  use(30, R"({"start":"error","start_error":"denied"})");
  demand(true);
  const auto starts = sim_->start_requests();
  auto p = CurrentPrimaryScreenPixels::with_pacing(pacing_);
  ASSERT_TRUE(p) << p.error();  // a failed build is not a start-up failure
  auto c = next(*p);
  ASSERT_TRUE(c.unavailable());
  EXPECT_EQ(*c.unavailable(),
            "rebuild capture display after SCStream startCapture failed: denied: SCStream "
            "startCapture failed: denied");
  EXPECT_FALSE(c.observation);
  EXPECT_EQ(c.revision, 0u);
  EXPECT_EQ(c.width, 640u);
  EXPECT_EQ(sim_->start_requests() - starts, 2u);  // the build, then the immediate rebuild
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(sim_->start_requests() - starts, 2u);  // the next attempt waits 500 ms
  apply(R"({"op":"knobs","knobs":{}})");
  auto recovered = next(*p);  // the timed attempt succeeds and frames flow
  EXPECT_TRUE(recovered.rgba());
  EXPECT_EQ(recovered.revision, 1u);  // timed attempts publish nothing
  EXPECT_EQ(sim_->start_requests() - starts, 3u);
}

TEST_F(Pixels, AHeldCaptureRetriesAtTheBackoffPace) {
  use(0, R"({"start":"error","start_error":"denied"})");
  const auto starts = sim_->start_requests();
  auto p = CurrentPrimaryScreenPixels::with_pacing(pacing_);  // held
  ASSERT_TRUE(p) << p.error();
  std::this_thread::sleep_for(1700ms);  // attempts at 0.5 and 1.5 s
  const auto n = sim_->start_requests() - starts;
  EXPECT_GE(n, 2u);
  EXPECT_LE(n, 3u);
  // A display change while no stream runs leads to one attempt, not a loop.
  apply(R"({"op":"set_mode","display":1,"width":960,"height":600})");
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(sim_->start_requests() - starts, n + 1);
  EXPECT_FALSE(p->wait_current_until(Clock::now()));  // nothing published while held
}

TEST_F(Pixels, DroppingThePixelSourceEndsTheCapture) {
  use(0);
  std::optional<wgc_frame_source::temporal::TemporalCaptureHandle> handle;
  {
    auto p = CurrentPrimaryScreenPixels::with_pacing(pacing_);
    ASSERT_TRUE(p) << p.error();
    auto h = p->feed().prepare({"sck:x", 640, 400, 0, 0, {0, 0, 8, 8}, 10'000, 2});
    ASSERT_TRUE(h) << h.error();
    ASSERT_TRUE(h->trigger());
    handle = *h;
  }  // the thread waits on its mailbox; the drop closes it and joins
  EXPECT_EQ(handle->wait().error(), "capture_source_ended");
  EXPECT_EQ(pacing_.flush_pending_frame(1s).error(), "capture stopped");
  EXPECT_TRUE(capture_types::CaptureArrivals::instance().wait_until(
      [](const auto& v) { return v.ended; }, Clock::now()));

  // The capture worker's restart: a new pixel source on the same pacing serves refreshes again.
  auto restarted = CurrentPrimaryScreenPixels::with_pacing(pacing_);
  ASSERT_TRUE(restarted) << restarted.error();
  auto served = pacing_.flush_pending_frame(10s);
  EXPECT_TRUE(served) << served.error();
}

}  // namespace
}  // namespace kesu::ui
