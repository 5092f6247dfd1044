// Building, feeding, stopping and rebuilding streams on the stand-in, with every answer of the
// system that turns into a failure text.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/sim/sim.h"
#include "ui/capture/stream_session.h"

namespace kesu::ui {
namespace {

using namespace std::chrono_literals;
using capture_common::CurrentFrameMailbox;
using wgc_frame_source::FrameOutcome;

constexpr const char* kRetina =
    R"({"displays":[{"id":1,"main":true,"bounds":[0,0,1440,900],"mode":[2880,1800]}],"pointer":[2000,2000]})";

class Streams : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = platform::sim::use(*platform::sim::read_scenario(kRetina));
    ASSERT_TRUE(sim) << sim.error();
    sim_ = *sim;
    ASSERT_TRUE(wgc_frame_source::select_capture_monitor(std::nullopt));
  }
  void knobs(const std::string& members) {
    auto r = sim_->apply(R"({"op":"knobs","knobs":{)" + members + "}}");
    ASSERT_TRUE(r) << r.error();
  }
  std::expected<wgc_frame_source::StreamRuntime, std::string> build() {
    return wgc_frame_source::build_stream(*wgc_frame_source::build_display_topology(), mailbox_);
  }
  // The next thing the mailbox holds (a sample or a rebuild request), or none within the limit.
  std::optional<CurrentFrameMailbox::Taken> next(std::chrono::milliseconds limit = 30s) {
    auto r = mailbox_->wait_outcome_and_take(std::chrono::steady_clock::now() + limit, seen_);
    auto& t = std::get<CurrentFrameMailbox::Taken>(r);
    if (!t.sample && !t.rebuild_requested) return std::nullopt;
    return std::move(t);
  }
  platform::sim::Sim* sim_ = nullptr;
  std::shared_ptr<CurrentFrameMailbox> mailbox_ = std::make_shared<CurrentFrameMailbox>();
  std::uint64_t seen_ = 0;
};

TEST_F(Streams, BuiltStreamPostsFramesKeyedByItsSession) {
  auto a = build();
  ASSERT_TRUE(a) << a.error();
  const std::string key = *a->source_key();
  EXPECT_TRUE(key.starts_with("sck:"));
  EXPECT_TRUE(key.ends_with(":display=1:origin=0,0:size=2880x1800"));
  auto first = next();
  ASSERT_TRUE(first && first->sample);
  auto& f = std::get<FrameOutcome::Frame>(first->sample->value);
  EXPECT_EQ(*f.source_key, key);
  EXPECT_EQ(f.sample->image_buffer()->width(), 2880u);
  auto newest = capture_types::CaptureArrivals::instance().newest();
  EXPECT_EQ(*newest->key, key);
  EXPECT_EQ(newest->capture_100ns, f.presentation_100ns);
  ASSERT_TRUE(sim_->apply(R"({"op":"move_pointer","x":5,"y":5})"));
  auto second = next();
  ASSERT_TRUE(second && second->sample);
  EXPECT_GT(std::get<FrameOutcome::Frame>(second->sample->value).presentation_100ns,
            f.presentation_100ns);

  a = build();  // a second build: the next session number, another key for the same display
  ASSERT_TRUE(a);
  const auto n1 = std::stoull(key.substr(4)), n2 = std::stoull(a->source_key()->substr(4));
  EXPECT_EQ(n2, n1 + 1);
}

TEST_F(Streams, SampleStatusesTimesAndRetains) {
  struct Case {
    const char* knobs;
    const char* outcome;  // "frame", "none", or the text of the unavailable or stop notice
  } cases[] = {
      {R"("status":0)", "frame"},
      {R"("attachments":"absent")", "frame"},
      {R"("attachments":"empty")", "frame"},
      {R"("attachments":"no_status")", "frame"},
      {R"("status":1)", "none"},
      {R"("status":4)", "none"},
      {R"("status":2)", "SCStream frame unavailable (status=2)"},
      {R"("status":3,"status_width":32)", "SCStream frame unavailable (status=3)"},
      {R"("status":5)", "SCStream delivered SCFrameStatusStopped"},
      {R"("pts":[-1,1])", "SCStream PTS: CMTime value must be nonnegative and timescale positive"},
      {R"("pts":[1,0])", "SCStream PTS: CMTime value must be nonnegative and timescale positive"},
      {R"("pts":[9223372036854775807,1])", "SCStream PTS: CMTime 100 ns timestamp exceeds u64"},
      {R"("retain_fails":true)", "SCStream sample buffer retain failed"},
  };
  for (const auto& c : cases) {
    SetUp();
    mailbox_ = std::make_shared<CurrentFrameMailbox>();
    knobs(c.knobs);
    auto s = build();
    ASSERT_TRUE(s) << s.error();
    // A sample comes at once; waiting a moment more shows that an ignored one brought nothing.
    auto got = next(std::string_view(c.outcome) == "none" ? 300ms : 30s);
    std::string seen = "none";
    if (got && got->sample) {
      std::visit(
          [&](const auto& v) {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, FrameOutcome::Frame>) {
              seen = "frame";
            } else {
              seen = v.reason;
            }
          },
          got->sample->value);
    }
    EXPECT_EQ(seen, c.outcome) << c.knobs;
  }
}

TEST_F(Streams, PresentationTimeInHundredNanoseconds) {
  knobs(R"("pts":[1,3])");
  auto s = build();
  ASSERT_TRUE(s);
  auto got = next();
  ASSERT_TRUE(got && got->sample);
  EXPECT_EQ(std::get<FrameOutcome::Frame>(got->sample->value).presentation_100ns, 3'333'333u);
}

TEST_F(Streams, BuildFailures) {
  struct Case {
    const char* op;
    const char* error;
  } cases[] = {
      {R"({"op":"set_permission","granted":false})",
       "macOS Screen Recording permission is required (CGPreflightScreenCaptureAccess returned "
       "false)"},
      {R"({"op":"knobs","knobs":{"missing_class":"SCShareableContent"}})",
       "ScreenCaptureKit SCShareableContent class is unavailable"},
      {R"({"op":"knobs","knobs":{"content":"error","content_error":"not now"}})",
       "SCShareableContent failed: not now"},
      {R"({"op":"knobs","knobs":{"content":"error"}})",
       "SCShareableContent failed: NSError without description"},
      {R"({"op":"knobs","knobs":{"content":"no_content"}})",
       "SCShareableContent returned null content"},
      {R"({"op":"knobs","knobs":{"content":"no_displays"}})",
       "SCShareableContent.displays returned null"},
      {R"({"op":"knobs","knobs":{"content":"missing_display"}})",
       "SCShareableContent did not include primary display 1"},
      {R"({"op":"knobs","knobs":{"missing_class":"SCContentFilter"}})",
       "SCContentFilter class unavailable"},
      {R"({"op":"knobs","knobs":{"null_object":"SCContentFilter"}})",
       "SCContentFilter initWithDisplay:excludingWindows: returned null"},
      {R"({"op":"knobs","knobs":{"missing_class":"SCStreamConfiguration"}})",
       "SCStreamConfiguration class unavailable"},
      {R"({"op":"knobs","knobs":{"null_object":"SCStreamConfiguration"}})",
       "SCStreamConfiguration init returned null"},
      {R"({"op":"knobs","knobs":{"null_object":"KesuSCStreamDelegate.alloc"}})",
       "KesuSCStreamDelegate alloc returned null"},
      {R"({"op":"knobs","knobs":{"null_object":"KesuSCStreamDelegate.init"}})",
       "KesuSCStreamDelegate init returned null"},
      {R"({"op":"knobs","knobs":{"missing_class":"SCStream"}})", "SCStream class unavailable"},
      {R"({"op":"knobs","knobs":{"null_object":"SCStream"}})",
       "SCStream initWithFilter:configuration:delegate: returned null"},
      {R"({"op":"knobs","knobs":{"add_output":"error","add_output_error":"busy"}})",
       "SCStream addStreamOutput failed: busy"},
      {R"({"op":"knobs","knobs":{"add_output":"error"}})",
       "SCStream addStreamOutput failed: NSError without description"},
      {R"({"op":"knobs","knobs":{"add_output":"error_without_object"}})",
       "SCStream addStreamOutput failed: unknown macOS error"},
      {R"({"op":"knobs","knobs":{"start":"error","start_error":"denied"}})",
       "SCStream startCapture failed: denied"},
  };
  for (const auto& c : cases) {
    SetUp();
    ASSERT_TRUE(sim_->apply(c.op)) << c.op;
    auto s = build();
    ASSERT_FALSE(s) << c.op;
    EXPECT_EQ(s.error(), c.error);
  }
}

TEST_F(Streams, StopCallbackTextsAndASilentStop) {
  auto s = build();
  ASSERT_TRUE(s);
  ASSERT_TRUE(next());
  ASSERT_TRUE(sim_->apply(R"({"op":"stop_streams","error":"display unplugged"})"));
  auto stop = next();
  ASSERT_TRUE(stop && stop->sample);
  EXPECT_EQ(std::get<FrameOutcome::StreamStopped>(stop->sample->value).reason,
            "SCStream stopped with error: display unplugged");

  mailbox_ = std::make_shared<CurrentFrameMailbox>();
  {
    std::optional<wgc_frame_source::StreamRuntime> r(*build());
    ASSERT_TRUE(next());
    knobs(R"("stop":"silent")");
    const auto begun = std::chrono::steady_clock::now();
    r.reset();  // the stop never completes: the drop gives up after 2 s
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 2s);
  }
  ASSERT_TRUE(sim_->apply(R"({"op":"knobs","knobs":{}})"));
  EXPECT_EQ(wgc_frame_source::nserror_text(std::nullopt), "unknown macOS error");
  EXPECT_EQ(wgc_frame_source::nserror_text(platform::screen_capture::Error{"bad \xff byte"}),
            "bad \xEF\xBF\xBD byte");
}

TEST_F(Streams, RebuildFollowsTheNewModeAndRefusesTheOldStream) {
  auto topology = *wgc_frame_source::build_display_topology();
  std::optional<wgc_frame_source::StreamRuntime> stream(
      *wgc_frame_source::build_stream(topology, mailbox_));
  ASSERT_TRUE(next());
  const std::string old_key = *stream->source_key();
  ASSERT_TRUE(sim_->apply(R"({"op":"set_mode","display":1,"width":1440,"height":900})"));
  auto r = wgc_frame_source::rebuild_stream(topology, stream, mailbox_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, wgc_frame_source::RebuildOutcome::rebuilt);
  EXPECT_TRUE(stream->source_key()->ends_with(":size=1440x900"));
  EXPECT_EQ(capture_types::active_capture_monitor()->width, 1440u);
  auto fresh = next();
  ASSERT_TRUE(fresh && fresh->sample);
  EXPECT_EQ(*std::get<FrameOutcome::Frame>(fresh->sample->value).source_key, *stream->source_key());

  knobs(R"("start":"error","start_error":"denied")");
  r = wgc_frame_source::rebuild_stream(topology, stream, mailbox_);
  EXPECT_EQ(r.error(), "SCStream startCapture failed: denied");
  EXPECT_FALSE(stream);
  // Samples are refused until a rebuild succeeds.
  EXPECT_TRUE(mailbox_->post_outcome({FrameOutcome::FrameUnavailable{"late"}}));
  mailbox_->close();
  EXPECT_EQ(wgc_frame_source::rebuild_stream(topology, stream, mailbox_),
            wgc_frame_source::RebuildOutcome::closed);
}

}  // namespace
}  // namespace kesu::ui
