// Pacing refreshes, the arrivals log and the current-frame mailbox with real threads: wake-ups
// that must not be lost, waits that stop and close must end, and samples that must be counted
// when they are dropped unread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ui/capture/mailbox.h"
#include "ui/capture/pacing.h"
#include "ui/capture/reconfig_watcher.h"

namespace kesu::ui {
namespace {

using namespace std::chrono_literals;
using capture_common::CapturePacing;
using capture_common::CurrentFrameMailbox;
using wgc_frame_source::FrameOutcome;

// A sample buffer that is only an identity.
struct FakeSample final : platform::screen_capture::SampleBuffer {
  std::optional<std::vector<platform::screen_capture::SampleAttachments>> attachments()
      const override {
    return {};
  }
  platform::screen_capture::Time presentation_time() const override { return {}; }
  std::shared_ptr<platform::screen_capture::ImageBuffer> image_buffer() const override {
    return nullptr;
  }
  std::shared_ptr<SampleBuffer> retain() override { return nullptr; }
};

FrameOutcome frame(std::shared_ptr<FakeSample> s, std::uint64_t t = 1) {
  return {FrameOutcome::Frame{std::move(s), capture_types::shared_text("sck:1"), t}};
}

TEST(Pacing, RefreshBookkeeping) {
  CapturePacing p;
  EXPECT_EQ(p.pending_refresh_req(), std::pair(false, std::uint64_t{0}));
  p.state().frames_published = 7;
  EXPECT_EQ(p.flush_pending_frame(0ms), 7u);  // not served: the newest published frame
  EXPECT_EQ(p.pending_refresh_req(), std::pair(true, std::uint64_t{1}));
  p.complete_refresh(1, 9);
  p.complete_refresh(0, 3);  // smaller numbers change nothing
  EXPECT_EQ(p.pending_refresh_req(), std::pair(false, std::uint64_t{1}));
  EXPECT_EQ(p.state().served_frame, 9u);

  p.mark_stopped();
  EXPECT_EQ(p.flush_pending_frame(1s).error(), "capture stopped");
  EXPECT_EQ(p.state().refresh_requests.load(), 1u);  // a stopped capture takes no request
  EXPECT_FALSE(p.pending_refresh_req().first);
}

// A capture-thread stand-in: sleeps on a mailbox woken by the pacing and serves each pending
// request by publishing a frame. Many requesters at once must each get a frame published after
// they asked; a lost wake-up would leave one waiting for its whole (long) time-out.
TEST(Pacing, ConcurrentRefreshesAreAllServed) {
  CapturePacing pacing;
  auto mailbox = std::make_shared<CurrentFrameMailbox>();
  pacing.set_wake_target(mailbox);
  std::atomic<bool> done{false};
  std::thread capture([&] {
    std::uint64_t seen = 0;
    while (!done) {
      auto [pending, request] = pacing.pending_refresh_req();
      if (pending) {
        const auto f = pacing.state().frames_published.fetch_add(1) + 1;
        pacing.complete_refresh(request, f);
        continue;
      }
      (void)mailbox->wait_control_until(std::chrono::steady_clock::now() + 30s, seen);
    }
    pacing.mark_stopped();
  });
  std::vector<std::thread> requesters;
  std::atomic<int> bad{0};
  for (int i = 0; i < 8; ++i) {
    requesters.emplace_back([&] {
      for (int k = 0; k < 300; ++k) {
        const auto before = pacing.state().frames_published.load();
        auto f = pacing.flush_pending_frame(30s);
        if (!f || *f <= before) ++bad;
      }
    });
  }
  for (auto& t : requesters) t.join();
  done = true;
  mailbox->wake();
  capture.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(pacing.flush_pending_frame(1s).error(), "capture stopped");
}

TEST(Pacing, MarkStoppedReleasesAWaitingFlush) {
  CapturePacing pacing;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    pacing.mark_stopped();
  });
  EXPECT_EQ(pacing.flush_pending_frame(60s).error(), "capture stopped");
  stopper.join();
}

TEST(Arrivals, RecordKeepsTheNewestPerStreamAndWaitersWake) {
  auto& log = capture_types::CaptureArrivals::instance();
  auto a = capture_types::shared_text("sck:1"), b = capture_types::shared_text("sck:2");
  log.record(a, 100);
  log.end();
  log.record(capture_types::shared_text("sck:1"), 50);  // same stream, older: slots keep 100...
  EXPECT_EQ(log.newest()->capture_100ns, 100u);
  EXPECT_FALSE(log.wait_until([](auto v) { return v.ended; },
                              std::chrono::steady_clock::now()));  // ...but ended is cleared
  log.record(b, 10);  // another stream replaces, even when older
  EXPECT_EQ(*log.newest()->key, "sck:2");
  EXPECT_EQ(log.newest_including_cursor_refresh()->capture_100ns, 10u);

  std::atomic<bool> cancelled{false};
  std::thread waiter([&] {
    // Waits for something newer than 10 on stream 2, or its own cancellation.
    bool ok = log.wait_until(
        [&](auto v) { return cancelled.load() || (v.newest && v.newest->capture_100ns > 10); },
        std::nullopt);
    EXPECT_TRUE(ok);
  });
  std::this_thread::sleep_for(10ms);
  log.interrupt();  // condition unchanged: the waiter tests again and keeps waiting
  std::this_thread::sleep_for(10ms);
  cancelled = true;
  log.interrupt();
  waiter.join();

  std::thread newer([&] {
    std::this_thread::sleep_for(10ms);
    log.record(b, 11);
  });
  EXPECT_TRUE(log.wait_until([](auto v) { return v.newest && v.newest->capture_100ns == 11; },
                             std::chrono::steady_clock::now() + 30s));
  newer.join();
}

TEST(Mailbox, NewerSampleReplacesAndTheDroppedOneIsCounted) {
  CurrentFrameMailbox m;
  const auto before = wgc_frame_source::frames_discarded();
  auto first = std::make_shared<FakeSample>(), second = std::make_shared<FakeSample>();
  wgc_frame_source::dispose(m.post_outcome(frame(first)));
  wgc_frame_source::dispose(m.post_outcome(frame(second)));
  EXPECT_EQ(wgc_frame_source::frames_discarded(), before + 1);
  std::uint64_t seen = 0;
  auto taken = std::get<CurrentFrameMailbox::Taken>(m.take(seen));
  ASSERT_TRUE(taken.sample);
  // The very buffer that was posted: posting retains, never copies.
  EXPECT_EQ(std::get<FrameOutcome::Frame>(taken.sample->value).sample.get(), second.get());
  EXPECT_EQ(first.use_count(), 1);  // the replaced one was released

  wgc_frame_source::dispose(m.post_stop("SCStream stopped unexpectedly"));
  auto refused = m.post_outcome(frame(first));  // after a stop: refused and handed back
  ASSERT_TRUE(refused);
  wgc_frame_source::dispose(std::move(refused));
  EXPECT_EQ(wgc_frame_source::frames_discarded(), before + 2);
  EXPECT_EQ(m.wait_control_until(std::chrono::steady_clock::now() + 60s, seen),
            CurrentFrameMailbox::Wait::control_change);

  m.close();  // disposes of the pending stop notice
  m.request_rebuild();
  EXPECT_TRUE(std::holds_alternative<CurrentFrameMailbox::Closed>(m.take(seen)));
  EXPECT_EQ(m.wait_control_until(std::chrono::steady_clock::now() + 60s, seen),
            CurrentFrameMailbox::Wait::closed);
}

TEST(Mailbox, EveryPostWakesTheWaiterAndNothingIsLost) {
  auto m = std::make_shared<CurrentFrameMailbox>();
  constexpr int kPosts = 20000;
  const auto before = wgc_frame_source::frames_discarded();
  std::thread producer([&] {
    for (int i = 0; i < kPosts; ++i) {
      wgc_frame_source::dispose(
          m->post_outcome(frame(std::make_shared<FakeSample>(), static_cast<std::uint64_t>(i))));
      if (i % 64 == 0) std::this_thread::yield();
    }
    m->request_rebuild();  // the end marker
  });
  int taken = 0, empty = 0;
  std::uint64_t seen = 0;
  for (;;) {
    auto r = m->wait_outcome_and_take(std::chrono::steady_clock::now() + 60s, seen);
    auto& t = std::get<CurrentFrameMailbox::Taken>(r);
    if (t.sample) ++taken;
    if (t.rebuild_requested) break;
    if (!t.sample) ++empty;  // only a wait that ran out comes back empty: a lost wake-up
  }
  EXPECT_EQ(empty, 0);
  producer.join();
  std::uint64_t last_seen = seen;
  if (auto r = m->take(last_seen); auto* t = std::get_if<CurrentFrameMailbox::Taken>(&r))
    taken += t->sample ? 1 : 0;
  EXPECT_EQ(static_cast<std::uint64_t>(taken) + (wgc_frame_source::frames_discarded() - before),
            static_cast<std::uint64_t>(kPosts));
}

TEST(Mailbox, WakeAndCloseFromOtherThreadsEndWaits) {
  auto m = std::make_shared<CurrentFrameMailbox>();
  std::uint64_t seen = 0;
  std::thread waker([&] {
    std::this_thread::sleep_for(10ms);
    m->wake();
  });
  EXPECT_EQ(m->wait_control_until(std::chrono::steady_clock::now() + 60s, seen),
            CurrentFrameMailbox::Wait::woken);
  waker.join();
  EXPECT_EQ(seen, 1u);

  // A new sample does not end a control wait; a close does.
  std::thread closer([&] {
    std::this_thread::sleep_for(10ms);
    wgc_frame_source::dispose(m->post_outcome(frame(std::make_shared<FakeSample>())));
    std::this_thread::sleep_for(10ms);
    m->close();
  });
  EXPECT_EQ(m->wait_control_until(std::chrono::steady_clock::now() + 60s, seen),
            CurrentFrameMailbox::Wait::closed);
  closer.join();
}

TEST(ActiveCapture, RebuildRequestsReachOnlyTheRegisteredLiveMailbox) {
  wgc_frame_source::request_capture_rebuild();  // nothing runs: nothing happens
  auto m = std::make_shared<CurrentFrameMailbox>();
  std::uint64_t seen = 0;
  {
    auto guard = capture_common::register_active_capture(m);
    wgc_frame_source::request_capture_rebuild();
    EXPECT_TRUE(std::get<CurrentFrameMailbox::Taken>(m->take(seen)).rebuild_requested);
  }
  wgc_frame_source::request_capture_rebuild();  // released: no longer reached
  EXPECT_FALSE(std::get<CurrentFrameMailbox::Taken>(m->take(seen)).rebuild_requested);

  std::weak_ptr<CurrentFrameMailbox> weak = m;
  wgc_frame_source::on_display_reconfiguration(weak, platform::display::kBeginConfiguration);
  EXPECT_FALSE(std::get<CurrentFrameMailbox::Taken>(m->take(seen)).rebuild_requested);
  wgc_frame_source::on_display_reconfiguration(weak, platform::display::kSetMode);
  wgc_frame_source::on_display_reconfiguration(weak, platform::display::kMoved);  // merges into one
  EXPECT_TRUE(std::get<CurrentFrameMailbox::Taken>(m->take(seen)).rebuild_requested);
}

}  // namespace
}  // namespace kesu::ui
