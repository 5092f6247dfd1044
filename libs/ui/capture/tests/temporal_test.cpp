// The temporal feed: what a collection accepts at preparation, the slot rule that keeps one
// sample per slot of the window, the crop, every reason a collection stops, the shared memory
// budget, the four-collection capacity, expiry and the end of the source.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#include "ui/capture/temporal.h"

namespace kesu::ui::wgc_frame_source::temporal {
namespace {

using namespace std::chrono_literals;
using capture_types::CurrentPrimaryScreenCapture;

constexpr std::uint64_t kMs = 10'000;  // 100 ns units in a millisecond

// An 8 × 6 frame at (-4, -2) whose pixel (x, y) holds x, y, the revision and 255.
CurrentPrimaryScreenCapture frame(std::uint64_t t, std::uint64_t revision = 1,
                                  std::string source = "sck:1") {
  CurrentPrimaryScreenCapture c;
  c.revision = revision;
  c.width = 8;
  c.height = 6;
  c.origin_x = -4;
  c.origin_y = -2;
  std::vector<std::uint8_t> px;
  for (std::uint8_t y = 0; y < 6; ++y) {
    for (std::uint8_t x = 0; x < 8; ++x) px.insert(px.end(), {x, y, std::uint8_t(revision), 255});
  }
  c.pixels = capture_types::shared_bytes(capture_types::Bytes(px));
  c.observation = capture_types::WindowObservation{capture_types::shared_text("no facts"),
                                                   capture_types::shared_text(std::move(source)),
                                                   static_cast<std::int64_t>(t), 0};
  return c;
}

CollectionRequest request(std::array<std::int64_t, 4> rect = {-2, -1, 3, 2},
                          std::uint64_t duration_ms = 1000, std::uint8_t samples = 4) {
  return {"sck:1", 8, 6, -4, -2, rect, duration_ms, samples};
}

TEST(Temporal, PreparationChecksTheRequest) {
  TemporalCaptureFeed feed;
  const std::string requires_text =
      "temporal observation requires source, duration_ms 1..10000 and max_samples 2..16";
  const std::string outside = "temporal rectangle is outside the bound source";
  auto with = [](auto change) {
    CollectionRequest r = request();
    change(r);
    return r;
  };
  struct Case {
    CollectionRequest r;
    std::string error;  // empty: accepted
  } cases[] = {
      {with([](auto& r) { r.source_id.clear(); }), requires_text},
      {with([](auto& r) { r.width = 0; }), requires_text},
      {with([](auto& r) { r.duration_ms = 0; }), requires_text},
      {with([](auto& r) { r.duration_ms = 10'001; }), requires_text},
      {with([](auto& r) { r.max_samples = 1; }), requires_text},
      {with([](auto& r) { r.max_samples = 17; }), requires_text},
      {with([](auto& r) { r.duration_ms = 10'000, r.max_samples = 16; }), ""},
      {with([](auto& r) { r.duration_ms = 1, r.max_samples = 2; }), ""},
      {request({-4, -2, 8, 6}), ""},  // the whole frame
      {request({-4, -2, 0, 6}), outside},
      {request({-4, -2, 8, -1}), outside},
      {request({-5, -2, 1, 1}), outside},
      {request({-4, -3, 1, 1}), outside},
      {request({-4, -2, 9, 6}), outside},
      {request({-4, -2, 8, 7}), outside},
      {request({INT64_MAX, 0, 1, 1}), outside},
      {{"s", 10, 10, INT32_MAX, 0, {std::int64_t{INT32_MAX} + 1, 0, 1, 1}, 1, 2}, outside},
      {{"s", UINT32_MAX, UINT32_MAX, 0, 0, {0, 0, UINT32_MAX, UINT32_MAX}, 1, 2},
       "temporal memory budget overflow"},
  };
  for (const auto& c : cases) {
    auto h = feed.prepare(c.r);
    if (c.error.empty()) {
      EXPECT_TRUE(h) << h.error();
    } else {
      ASSERT_FALSE(h) << c.error;
      EXPECT_EQ(h.error(), c.error);
    }
  }
}

TEST(Temporal, OneSamplePerSlotCroppedFromTheFrame) {
  std::atomic<int> ends{0};
  TemporalCaptureFeed feed([&] { ++ends; });
  auto h = feed.prepare(request());
  ASSERT_TRUE(h);
  feed.feed(frame(1));  // not triggered yet: ignored
  EXPECT_FALSE(feed.is_sampling());
  ASSERT_TRUE(h->trigger());
  EXPECT_EQ(ends, 1);  // the capture re-evaluates its pacing
  EXPECT_TRUE(feed.is_sampling());
  EXPECT_EQ(h->trigger().error(), "temporal observation already triggered");
  const std::uint64_t s = h->trigger_100ns();
  EXPECT_EQ(h->snapshot().value(), std::nullopt);  // the window is still open

  feed.feed(frame(s, 2));                   // at the trigger: before the window
  feed.feed(frame(s + 100 * kMs, 3));       // slot 0
  feed.feed(frame(s + 200 * kMs, 4));       // slot 0 again: counted, not taken
  feed.feed(frame(s + 300 * kMs, 5));       // slot 1
  feed.feed(frame(s + 1000 * kMs, 6));      // the window's last instant: slot 3
  feed.feed(frame(s + 1000 * kMs + 1, 7));  // past the window
  feed.feed(frame(s + 1100 * kMs, 8));      // stopped: ignored
  EXPECT_FALSE(feed.is_sampling());

  auto snap = h->wait();
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->stop_reason, "duration_elapsed");
  ASSERT_EQ(snap->samples.size(), 3u);
  EXPECT_EQ(snap->samples[0].revision, 3u);
  EXPECT_EQ(snap->samples[1].revision, 5u);
  EXPECT_EQ(snap->samples[2].revision, 6u);
  EXPECT_EQ(snap->eligible_frames, 4u);
  EXPECT_EQ(snap->unsampled_frames, 1u);
  EXPECT_EQ(snap->pre_window_frames, 1u);
  EXPECT_EQ(snap->requested_start_100ns, s);
  EXPECT_EQ(snap->requested_end_100ns, s + 1000 * kMs);
  EXPECT_EQ(snap->wgc_pending_discards, 0u);

  const auto& sample = snap->samples[0];
  EXPECT_EQ(sample.origin_x, -2);
  EXPECT_EQ(sample.origin_y, -1);
  EXPECT_EQ(sample.width, 3u);
  EXPECT_EQ(sample.height, 2u);
  EXPECT_EQ(sample.observation->system_relative_100ns, static_cast<std::int64_t>(s + 100 * kMs));
  // Frame pixels x 2..4 of rows 1..2 (global -2..0, -1..0).
  const std::vector<std::uint8_t> want = {2, 1, 3, 255, 3, 1, 3, 255, 4, 1, 3, 255,
                                          2, 2, 3, 255, 3, 2, 3, 255, 4, 2, 3, 255};
  const auto got = (*sample.rgba())->span();
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()), want);

  EXPECT_TRUE(h->ensure_retained());  // stopped, but the memory stays until finish
  h->finish("temporal_sent");
  EXPECT_EQ(ends, 2);
  h->finish("again");  // not a first end: no second callback
  EXPECT_EQ(ends, 2);
  EXPECT_EQ(h->ensure_retained().error(), "again");
  EXPECT_EQ(h->trigger().error(), "again");
  EXPECT_EQ(h->wait().error(), "again");
}

TEST(Temporal, EveryReasonToStop) {
  auto unavailable = [](std::uint64_t t) {
    auto c = frame(t);
    c.pixels = std::string("SCStream frame unavailable (status=2)");
    return c;
  };
  auto without = [](std::uint64_t t, bool revision) {
    auto c = frame(t);
    if (revision) {
      c.revision.reset();
    } else {
      c.observation.reset();
    }
    return c;
  };
  auto moved = [](std::uint64_t t, int what) {
    auto c = frame(t);
    if (what == 0) c.width = 9;
    if (what == 1) c.origin_y = 0;
    return c;
  };
  auto short_pixels = [](std::uint64_t t) {
    auto c = frame(t);
    c.pixels =
        capture_types::shared_bytes(capture_types::Bytes(std::vector<std::uint8_t>(8 * 6 * 4 - 4)));
    return c;
  };
  struct Case {
    std::function<CurrentPrimaryScreenCapture(std::uint64_t s)> bad;
    const char* reason;
  } cases[] = {
      {[&](auto s) { return unavailable(s + 400 * kMs); }, "capture_unavailable"},
      {[&](auto s) { return without(s + 400 * kMs, true); }, "capture_provenance_unavailable"},
      {[&](auto s) { return without(s + 400 * kMs, false); }, "capture_provenance_unavailable"},
      {[&](auto s) { return frame(s + 400 * kMs, 1, "sck:2"); }, "source_or_geometry_changed"},
      {[&](auto s) { return moved(s + 400 * kMs, 0); }, "source_or_geometry_changed"},
      {[&](auto s) { return moved(s + 400 * kMs, 1); }, "source_or_geometry_changed"},
      {[&](auto s) { return frame(s + 10 * kMs); }, "non_monotonic_capture_time"},
      {[&](auto s) { return short_pixels(s + 400 * kMs); }, "invalid_native_rgba_length"},
  };
  for (const auto& c : cases) {
    TemporalCaptureFeed feed;
    auto h = feed.prepare(request());
    ASSERT_TRUE(h->trigger());
    const auto s = h->trigger_100ns();
    feed.feed(frame(s + 10 * kMs));
    feed.feed(c.bad(s));
    feed.feed(frame(s + 600 * kMs));  // stopped collections take nothing more
    auto snap = h->wait();            // the samples taken before, with the reason
    ASSERT_TRUE(snap) << c.reason;
    EXPECT_EQ(snap->stop_reason, c.reason);
    EXPECT_EQ(snap->samples.size(), 1u) << c.reason;
  }
}

TEST(Temporal, SharedBudgetAndCapacity) {
  const auto before = visual_memory_budget::reserved_bytes();
  {
    TemporalCaptureFeed feed, other;
    CollectionRequest big{"sck:9", 4096, 4096, 0, 0, {0, 0, 2048, 2048}, 1000, 8};
    auto prepared = feed.prepare(big);
    ASSERT_TRUE(prepared) << prepared.error();
    std::optional<TemporalCaptureHandle> a = *prepared;
    prepared = std::unexpected(std::string());
    EXPECT_EQ(visual_memory_budget::reserved_bytes() - before, 134'217'728u + 5144 + 5);
    // The budget is the process's, not the feed's.
    EXPECT_EQ(other.prepare(big).error(),
              "shared visual retention budget exceeded; reduce ROI or samples");
    a->finish("done");  // released memory is free again, the handle still counts
    EXPECT_TRUE(other.prepare(big));
    EXPECT_EQ(visual_memory_budget::reserved_bytes(), before);  // that handle went at once
    big.rect = {0, 0, 4096, 4096};
    big.max_samples = 4;  // exactly 256 MiB of pixels, over by the overhead alone
    EXPECT_EQ(feed.prepare(big).error(),
              "shared visual retention budget exceeded; reduce ROI or samples");

    std::vector<TemporalCaptureHandle> handles;
    for (int i = 0; i < 3; ++i) handles.push_back(*feed.prepare(request()));
    EXPECT_EQ(feed.prepare(request()).error(), "temporal collection capacity exceeded");
    a.reset();  // the collection no longer exists
    EXPECT_TRUE(feed.prepare(request()));
  }
  EXPECT_EQ(visual_memory_budget::reserved_bytes(), before);
}

TEST(Temporal, ForgottenCollectionsExpire) {
  const auto before = visual_memory_budget::reserved_bytes();
  std::atomic<int> ends{0};
  TemporalCaptureFeed feed([&] { ++ends; }, 100ms);
  auto asked = feed.prepare(request());
  auto forgotten = feed.prepare(request());
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(asked->ensure_retained().error(), "temporal_cache_expired");
  EXPECT_EQ(asked->trigger().error(), "temporal_cache_expired");
  // Nobody asks the other one: the expiry worker releases it.
  for (int i = 0; i < 200 && visual_memory_budget::reserved_bytes() != before; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(visual_memory_budget::reserved_bytes(), before);
  EXPECT_EQ(forgotten->ensure_retained().error(), "temporal_cache_expired");
  EXPECT_EQ(ends, 2);

  // A later preparation starts the worker again.
  auto again = feed.prepare(request());
  for (int i = 0; i < 200 && again->ensure_retained(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(again->snapshot().error(), "temporal_cache_expired");
}

TEST(Temporal, TheEndOfTheSourceEndsEveryCollection) {
  TemporalCaptureFeed feed;
  auto prepared = feed.prepare(request());
  auto triggered = feed.prepare(request());
  ASSERT_TRUE(triggered->trigger());
  feed.end_source();
  EXPECT_EQ(prepared->ensure_retained().error(), "capture_source_ended");
  EXPECT_EQ(triggered->wait().error(), "capture_source_ended");
  EXPECT_FALSE(feed.is_sampling());
  EXPECT_EQ(feed.prepare(request()).error(), "temporal capture source ended");
}

}  // namespace
}  // namespace kesu::ui::wgc_frame_source::temporal
