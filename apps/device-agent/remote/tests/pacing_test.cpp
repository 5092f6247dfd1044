// The frame and projection pacing rules over a test clock.
#include "device-agent/remote/pacing.h"

#include <gtest/gtest.h>

#include <vector>

namespace kesu::device_agent::remote {
namespace {

using Snapshot = device_link::protocol::RemoteProjectionSnapshot;
using Time = PacingClock::time_point;

const Time t0{std::chrono::hours(1)};
Time at(std::chrono::milliseconds ms) {
  return t0 + ms;
}

constexpr FramePacing::Gate kOn{.attached = true, .stream_wanted = true};

TEST(FramePacing, Gates) {
  FramePacing pacing;
  pacing.request();
  struct Case {
    FramePacing::Gate gate;
    bool take;
  };
  const Case cases[] = {
      {kOn, true},
      {{.attached = false, .stream_wanted = true}, false},
      {{.attached = true, .paused_local = true, .stream_wanted = true}, false},
      {{.attached = true, .paused_remote = true, .stream_wanted = true}, false},
      {{.attached = true, .stream_wanted = false}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(pacing.should_take(c.gate, true, t0), c.take);
}

TEST(FramePacing, SpacingWithAndWithoutChange) {
  FramePacing pacing;
  // Nothing sent yet counts as a second ago: the first frame goes at once either way.
  EXPECT_TRUE(pacing.should_take(kOn, false, t0));
  EXPECT_TRUE(pacing.should_send(5));
  pacing.sent(t0, 5);
  struct Case {
    int ms;
    bool changed;
    bool take;
  };
  const Case cases[] = {
      {249, true, false},
      {250, true, true},
      {999, false, false},
      {1000, false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pacing.should_take(kOn, c.changed, at(std::chrono::milliseconds(c.ms))), c.take)
        << c.ms << (c.changed ? " changed" : " unchanged");
}

TEST(FramePacing, TheSameRevisionGoesOnlyWhenRequested) {
  FramePacing pacing;
  pacing.request();
  ASSERT_TRUE(pacing.should_take(kOn, false, t0));
  ASSERT_TRUE(pacing.should_send(3));
  pacing.sent(t0, 3);
  EXPECT_FALSE(pacing.requested());
  // A second later the tick takes the frame, but it is the one already sent.
  ASSERT_TRUE(pacing.should_take(kOn, false, at(std::chrono::seconds(2))));
  EXPECT_FALSE(pacing.should_send(3));
  EXPECT_TRUE(pacing.should_send(4));
  // A request sends the same revision, at once.
  pacing.request();
  EXPECT_TRUE(pacing.should_take(kOn, false, at(std::chrono::milliseconds(1))));
  EXPECT_TRUE(pacing.should_send(3));
  // A failed encoding leaves the request standing for the next tick.
  EXPECT_TRUE(pacing.requested());
}

Snapshot progress(std::uint64_t turn_chars) {
  return {.task_id = "t",
          .request_seq = 1,
          .run_state = "generating",
          .reasoning_characters_received = turn_chars * 2,
          .turn_reasoning_characters_received = turn_chars};
}

TEST(ProjectionIsProgressOnly, Cases) {
  const Snapshot base = progress(10);
  auto with = [&](auto change) {
    Snapshot s = progress(20);
    change(s);
    return std::optional<Snapshot>(s);
  };
  struct Case {
    const char* name;
    std::optional<Snapshot> last;
    std::optional<Snapshot> next;
    bool progress_only;
  };
  const Case cases[] = {
      {"counters only", base, progress(20), true},
      {"epoch and sequence may differ", base,
       with([](Snapshot& s) { s.projection_epoch = 9, s.server_seq = 9; }), true},
      {"no last", std::nullopt, progress(20), false},
      {"no new", base, std::nullopt, false},
      {"last without turn reasoning", progress(0), progress(20), false},
      {"new without turn reasoning", base, progress(0), false},
      {"finished", base, with([](Snapshot& s) { s.run_state = "finished"; }), false},
      {"stopped", base, with([](Snapshot& s) { s.run_state = "stopped"; }), false},
      {"counters after an end", with([](Snapshot& s) { s.run_state = "closed"; }),
       with([](Snapshot& s) {
         s.run_state = "closed";
         s.turn_reasoning_characters_received = 30;
       }),
       false},
      {"run state", base, with([](Snapshot& s) { s.run_state = "resolving"; }), false},
      {"stage", base, with([](Snapshot& s) { s.request_stage = "x"; }), false},
      {"response", base, with([](Snapshot& s) { s.response = "a"; }), false},
      {"response revision", base, with([](Snapshot& s) { s.public_response_revision = 1; }), false},
      {"error", base, with([](Snapshot& s) { s.error = "e"; }), false},
      {"retry", base, with([](Snapshot& s) { s.retry_attempt = 1; }), false},
      {"task", base, with([](Snapshot& s) { s.task_id = "u"; }), false},
      {"request", base, with([](Snapshot& s) { s.request_seq = 2; }), false},
      {"truncated", base, with([](Snapshot& s) { s.output_truncated = true; }), false},
      {"continuation", base, with([](Snapshot& s) { s.continuation_reason = "c"; }), false},
      {"physical action", base, with([](Snapshot& s) { s.resolving_physical_action = true; }),
       false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(projection_is_progress_only(c.last, c.next), c.progress_only) << c.name;
}

// Plays snapshots into the pacing as a session loop would, answering deadlines as they pass,
// and records what was sent.
struct Session {
  ProjectionPacing pacing;
  std::vector<std::pair<int, device_link::protocol::DesktopToRemote::Projection>> sent;

  void send(int ms) {
    sent.emplace_back(ms, pacing.next(false, false));
    pacing.sent(at(std::chrono::milliseconds(ms)));
  }
  // Deadlines due before `ms` (at `ms` too when `inclusive`) fire first.
  void advance_to(int ms, bool inclusive = true) {
    const Time now = at(std::chrono::milliseconds(ms));
    if (auto d = pacing.deadline(); d && (*d < now || (inclusive && *d == now))) {
      const int due = static_cast<int>((*d - t0) / std::chrono::milliseconds(1));
      if (pacing.on_deadline(true, *d) == ProjectionPacing::Action::send_now) send(due);
    }
  }
  void snapshot(int ms, Snapshot s) {
    advance_to(ms, /*inclusive=*/false);
    if (pacing.on_snapshot(std::move(s), true, at(std::chrono::milliseconds(ms))) ==
        ProjectionPacing::Action::send_now)
      send(ms);
  }
};

TEST(ProjectionPacing, ReasoningProgressGoesEvery140Milliseconds) {
  Session s;
  s.pacing.start(t0, progress(1));
  for (int ms = 20; ms <= 700; ms += 20) s.snapshot(ms, progress(static_cast<std::uint64_t>(ms)));
  s.advance_to(1000);
  std::vector<int> times;
  for (const auto& [ms, p] : s.sent) times.push_back(ms);
  EXPECT_EQ(times, (std::vector<int>{140, 280, 420, 560, 700}));
  // Each carries the newest counters and the next revision.
  std::uint64_t revision = 0;
  for (const auto& [ms, p] : s.sent) {
    EXPECT_EQ(p.turn_reasoning_characters_received, static_cast<std::uint64_t>(ms)) << ms;
    EXPECT_EQ(p.revision, ++revision);
  }
}

TEST(ProjectionPacing, AnEndGoesAtOnce) {
  Session s;
  s.pacing.start(t0, progress(1));
  s.snapshot(20, progress(2));  // held
  ASSERT_TRUE(s.pacing.deadline());
  Snapshot finished = progress(3);
  finished.run_state = "finished";
  s.snapshot(30, finished);
  ASSERT_EQ(s.sent.size(), 1u);
  EXPECT_EQ(s.sent[0].first, 30);
  EXPECT_EQ(s.sent[0].second.state, "finished");
  EXPECT_FALSE(s.pacing.deadline());
}

TEST(ProjectionPacing, DetachedDropsTheDeadlineAndKeepsTheSnapshot) {
  ProjectionPacing pacing;
  pacing.start(t0, progress(1));
  EXPECT_EQ(pacing.on_snapshot(progress(2), true, at(std::chrono::milliseconds(10))),
            ProjectionPacing::Action::none);
  EXPECT_EQ(pacing.deadline(), at(std::chrono::milliseconds(140)));
  // A later snapshot keeps the deadline already held.
  EXPECT_EQ(pacing.on_snapshot(progress(3), true, at(std::chrono::milliseconds(30))),
            ProjectionPacing::Action::none);
  EXPECT_EQ(pacing.deadline(), at(std::chrono::milliseconds(140)));
  EXPECT_EQ(pacing.on_deadline(true, at(std::chrono::milliseconds(139))),
            ProjectionPacing::Action::none);
  EXPECT_EQ(pacing.on_snapshot(progress(4), false, at(std::chrono::milliseconds(40))),
            ProjectionPacing::Action::none);
  EXPECT_FALSE(pacing.deadline());
  EXPECT_EQ(pacing.latest(), progress(4));
  // Without a snapshot the projection reads "ready".
  EXPECT_EQ(pacing.on_snapshot(std::nullopt, true, at(std::chrono::milliseconds(50))),
            ProjectionPacing::Action::send_now);
  EXPECT_EQ(pacing.next(false, true).state, "paused");
}

}  // namespace
}  // namespace kesu::device_agent::remote
