// Frame readback on the stand-in: the BGRA-to-RGBA copy on every processor path, foreground
// sampling (which window, which focus, and every reason there is none), the rule that keeps only
// facts stable around the copy, and the failures that leave a capture without an image.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <numeric>

#include "platform/sim/sim.h"
#include "ui/capture/foreground.h"
#include "ui/capture/pixel_copy.h"
#include "ui/capture/readback.h"

namespace kesu::ui {
namespace {

using namespace std::chrono_literals;
using capture_common::CurrentFrameMailbox;
using capture_types::CaptureRect;
using capture_types::ForegroundFacts;
using capture_types::SharedText;
using wgc_frame_source::CurrentPrimaryScreenCaptureSource;
using wgc_frame_source::FrameOutcome;
using wgc_frame_source::SwapPath;

TEST(PixelCopy, EveryPathGivesTheSameBytesAsTheScalarOne) {
  using wgc_frame_source::Alpha;
  std::vector<std::uint8_t> src;
  for (Alpha alpha : {Alpha::delivered, Alpha::opaque}) {
    for (std::size_t width : {1u, 3u, 4u, 7u, 8u, 15u, 16u, 31u, 32u, 33u, 63u, 64u, 65u, 130u}) {
      const std::size_t height = 3, stride = width * 4 + 12;  // padded rows
      src.resize(stride * height);
      std::iota(src.begin(), src.end(), std::uint8_t{7});
      std::vector<std::uint8_t> want(width * height * 4);
      wgc_frame_source::copy_bgra_rows_as_rgba(SwapPath::scalar, src.data(), stride, width, height,
                                               want.data(), alpha);
      // B, G, R, A becomes R, G, B, A; alpha stays as delivered, or is 255 when the fourth byte
      // is padding; the row padding is skipped.
      for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* s = src.data() + y * stride;
        const std::uint8_t* d = want.data() + y * width * 4;
        ASSERT_EQ(d[0], s[2]);
        ASSERT_EQ(d[1], s[1]);
        ASSERT_EQ(d[2], s[0]);
        ASSERT_EQ(d[3], alpha == Alpha::opaque ? 255 : s[3]);
        ASSERT_EQ(d[width * 4 - 1], alpha == Alpha::opaque ? 255 : s[width * 4 - 1]);
      }
      for (SwapPath path : {SwapPath::ssse3, SwapPath::avx2}) {
        if (!wgc_frame_source::swap_path_available(path)) continue;
        std::vector<std::uint8_t> got(want.size());
        wgc_frame_source::copy_bgra_rows_as_rgba(path, src.data(), stride, width, height,
                                                 got.data(), alpha);
        EXPECT_EQ(got, want) << "width " << width << " path " << static_cast<int>(path);
      }
    }
  }
}

// One foreground sampling result with just what the rule compares.
capture_common::ForegroundSampling facts(std::uint64_t hwnd, std::optional<CaptureRect> rect,
                                         capture_types::Focus focus) {
  ForegroundFacts f;
  f.foreground = capture_types::make_window_record("com.example.editor", "notes", hwnd, 501, rect);
  f.foreground_rect = capture_types::ForegroundRectUnknown{"n/a"};
  f.focus = std::move(focus);
  return f;
}

capture_types::FocusFocused control(std::uint64_t hwnd, std::uint32_t pid, std::string role) {
  return {capture_types::make_window_record(role, "", hwnd, pid, CaptureRect{1, 1, 1, 1}),
          std::nullopt};
}

TEST(CoherentWindowObservation, KeepsOnlyWhatStayedTheSame) {
  const CaptureRect r{10, 10, 100, 100}, moved{11, 10, 100, 100};
  const capture_types::FocusNone none;
  const auto unknown = capture_types::focus_unknown("accessibility permission not granted");
  struct Case {
    capture_common::ForegroundSampling before, after;
    const char* reason;  // none: facts kept
    const char* focus;   // "none", "focused", "unknown" when kept
  } cases[] = {
      {std::unexpected(std::string("x")), facts(1, r, none),
       "foreground facts unavailable before RGBA readback", nullptr},
      {facts(1, r, none), std::unexpected(std::string("x")),
       "foreground facts unavailable after RGBA readback", nullptr},
      {facts(1, std::nullopt, none), facts(1, r, none),
       "foreground physical rectangle unavailable around RGBA readback", nullptr},
      {facts(1, r, none), facts(1, moved, none),
       "foreground identity or physical layout changed during RGBA readback", nullptr},
      {facts(1, r, none), facts(2, r, none),
       "foreground identity or physical layout changed during RGBA readback", nullptr},
      {facts(1, r, none), facts(1, r, none), nullptr, "none"},
      // Another control of the same window: not reported, the control after the copy is kept.
      {facts(1, r, control(1, 501, "AXTextField")), facts(1, r, control(1, 501, "AXButton")),
       nullptr, "focused"},
      {facts(1, r, control(1, 501, "AXTextField")), facts(1, r, none), nullptr, "unknown"},
      {facts(1, r, unknown), facts(1, r, unknown), nullptr, "unknown"},
  };
  for (auto& c : cases) {
    auto got = capture_common::coherent_window_observation(std::move(c.before), std::move(c.after));
    if (c.reason) {
      ASSERT_TRUE(std::holds_alternative<SharedText>(got)) << c.reason;
      EXPECT_EQ(*std::get<SharedText>(got), c.reason);
      continue;
    }
    auto& f = std::get<ForegroundFacts>(got);
    if (std::string_view(c.focus) == "none") {
      EXPECT_TRUE(std::holds_alternative<capture_types::FocusNone>(f.focus));
    } else if (std::string_view(c.focus) == "focused") {
      EXPECT_EQ(*std::get<capture_types::FocusFocused>(f.focus).control.class_name, "AXButton");
    } else {
      EXPECT_TRUE(std::holds_alternative<capture_types::FocusUnknown>(f.focus));
      if (std::holds_alternative<capture_types::FocusUnknown>(f.focus)) {
        EXPECT_EQ(std::get<capture_types::FocusUnknown>(f.focus).reason,
                  "native input destination changed during RGBA readback");
      }
    }
  }
}

// A retina display (2 capture pixels per point) with an editor in front.
constexpr const char* kDesk = R"({
  "displays":[{"id":1,"main":true,"bounds":[0,0,1440,900],"mode":[2880,1800],
               "rects":[{"rect":[200,160,1200,700],"color":"#f4f1ea"}]}],
  "pointer":[2000,2000],
  "frontmost":{"pid":501,"bundle_id":"com.example.editor","name":"Editor"},
  "windows":[
    {"pid":88,"layer":25,"number":3,"bounds":[0,0,1440,24]},
    {"pid":501,"number":77,"name":"notes.txt","bounds":[100,80,800,600]},
    {"pid":60,"layer":-2147483624,"number":1,"bounds":[0,0,1440,900],"desktop":true}],
  "focus":{"element":{"role":"AXTextArea","title":"body","position":[120,120],"size":[700,400],
                      "selection_bounds":[130,140,1,16]}}})";

class Readback : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = platform::sim::use(*platform::sim::read_scenario(kDesk));
    ASSERT_TRUE(sim) << sim.error();
    sim_ = *sim;
    ASSERT_TRUE(wgc_frame_source::select_capture_monitor(std::nullopt));
    source_.target = *wgc_frame_source::build_display_topology();
  }
  void apply(const std::string& op) {
    auto r = sim_->apply(op);
    ASSERT_TRUE(r) << op << ": " << r.error();
  }
  std::expected<ForegroundFacts, std::string> sample() {
    return wgc_frame_source::sample_foreground_facts(source_.target);
  }
  // Starts a stream and takes its first frame.
  std::optional<FrameOutcome> first_frame() {
    auto built = wgc_frame_source::build_stream(source_.target, mailbox_);
    if (!built) {
      ADD_FAILURE() << built.error();
      return std::nullopt;
    }
    source_.stream.emplace(std::move(*built));
    std::uint64_t seen = 0;
    auto r = mailbox_->wait_outcome_and_take(std::chrono::steady_clock::now() + 30s, seen);
    auto& t = std::get<CurrentFrameMailbox::Taken>(r);
    if (!t.sample) ADD_FAILURE() << "no frame";
    return std::move(t.sample);
  }
  // The first frame of a fresh stream read with these knobs set.
  std::expected<capture_types::CurrentPrimaryScreenCapture, std::string> read_with_knobs(
      const std::string& knobs) {
    source_.stream.reset();
    SetUp();
    mailbox_ = std::make_shared<CurrentFrameMailbox>();
    apply(R"({"op":"knobs","knobs":)" + knobs + "}");
    auto frame = first_frame();
    if (!frame) return std::unexpected(std::string("no frame"));
    return source_.read_outcome(std::move(*frame));
  }
  platform::sim::Sim* sim_ = nullptr;
  CurrentPrimaryScreenCaptureSource source_;
  std::shared_ptr<CurrentFrameMailbox> mailbox_ = std::make_shared<CurrentFrameMailbox>();
};

TEST_F(Readback, ForegroundFactsOfTheFrontWindowAndTheFocusedControl) {
  auto f = sample();
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(*f->foreground.class_name, "com.example.editor");
  EXPECT_EQ(*f->foreground.title, "notes.txt");
  EXPECT_EQ(f->foreground.hwnd, 77u);
  EXPECT_EQ(f->foreground.process_id, 501u);
  const CaptureRect window{200, 160, 1600, 1200};
  EXPECT_EQ(f->foreground.rect, window);
  EXPECT_EQ(std::get<capture_types::ForegroundRectKnown>(f->foreground_rect).rect, window);
  auto& focused = std::get<capture_types::FocusFocused>(f->focus);
  EXPECT_EQ(*focused.control.class_name, "AXTextArea");
  EXPECT_EQ(*focused.control.title, "body");
  EXPECT_EQ(focused.control.hwnd, 77u);  // the control carries its window's number and process
  EXPECT_EQ(focused.control.process_id, 501u);
  EXPECT_EQ(focused.control.rect, (CaptureRect{240, 240, 1400, 800}));
  EXPECT_EQ(focused.caret_rect, (CaptureRect{260, 280, 2, 32}));
  EXPECT_EQ(sim_->last_messaging_timeout(), 0.05f);
}

TEST_F(Readback, ForegroundSamplingAnswers) {
  struct Case {
    std::vector<std::string> ops;
    const char* error;  // the sampling fails with it
    const char* check;  // else: "window N", "no rect", "focus none", "focus unknown: TEXT",
                        // "class NAME", "no caret"
  } cases[] = {
      {{R"({"op":"set_frontmost"})"}, "NSWorkspace.frontmostApplication returned null", nullptr},
      {{R"({"op":"set_frontmost","app":{"pid":0}})"},
       "frontmostApplication returned non-positive PID",
       nullptr},
      {{R"({"op":"knobs","knobs":{"missing_class":"NSWorkspace"}})"},
       "NSWorkspace class unavailable",
       nullptr},
      {{R"({"op":"knobs","knobs":{"null_object":"NSWorkspace.sharedWorkspace"}})"},
       "NSWorkspace.sharedWorkspace returned null",
       nullptr},
      // A menu-bar-only application: windows of other layers and processes do not count.
      {{R"({"op":"set_windows","windows":[{"pid":501,"layer":25,"number":9,"bounds":[0,0,9,9]},
            {"pid":502,"number":10,"bounds":[0,0,9,9]},{"pid":501,"layer":null,"number":11}]})"},
       "no normal-layer on-screen window for frontmost app",
       nullptr},
      {{R"({"op":"set_windows","windows":[{"pid":501,"number":9,"on_screen":false,"bounds":[0,0,9,9]},
            {"pid":501,"number":10,"desktop":true,"bounds":[0,0,9,9]}]})"},
       "no normal-layer on-screen window for frontmost app",
       nullptr},
      // The first candidate whose bounds convert wins; without any, the first one, unplaced.
      {{R"({"op":"set_windows","windows":[{"pid":501,"number":5},{"pid":501,"number":6,"bounds":[0,0,0,10]},
            {"pid":501,"pid_width":32,"number":7,"bounds":[1,1,2,2]}]})"},
       nullptr,
       "window 7"},
      {{R"({"op":"set_windows","windows":[{"pid":501,"number":-4},{"pid":501,"number":6}]})"},
       nullptr,
       "no rect"},
      {{R"({"op":"set_frontmost","app":{"pid":501,"bundle_id":"","name":"Editor"}})"},
       nullptr,
       "class Editor"},
      {{R"({"op":"set_frontmost","app":{"pid":501}})"}, nullptr, "class "},
      {{R"({"op":"set_accessibility","trusted":false})"},
       nullptr,
       "focus unknown: accessibility permission not granted"},
      {{R"({"op":"knobs","knobs":{"null_object":"AXUIElementCreateApplication"}})"},
       nullptr,
       "focus unknown: AXUIElementCreateApplication returned null"},
      {{R"({"op":"set_focus","focus":{}})"}, nullptr, "focus none"},
      {{R"({"op":"set_focus","focus":{"error":-25212}})"}, nullptr, "focus none"},
      {{R"({"op":"set_focus","focus":{"error":-25205}})"}, nullptr, "focus none"},
      {{R"({"op":"set_focus","focus":{"error":-25204}})"},
       nullptr,
       "focus unknown: AXFocusedUIElement unavailable (AXError -25204)"},
      {{R"({"op":"set_focus","focus":{"element":{"position":[1,1]}}})"}, nullptr, "no caret"},
  };
  for (const auto& c : cases) {
    SetUp();
    for (const auto& op : c.ops) apply(op);
    auto f = sample();
    const std::string label = c.ops.front();
    if (c.error) {
      ASSERT_FALSE(f) << label;
      EXPECT_EQ(f.error(), c.error) << label;
      continue;
    }
    ASSERT_TRUE(f) << label << ": " << f.error();
    const std::string_view check = c.check;
    if (check.starts_with("window ")) {
      EXPECT_EQ(std::to_string(f->foreground.hwnd), check.substr(7)) << label;
      EXPECT_EQ(f->foreground.rect, (CaptureRect{2, 2, 4, 4})) << label;
    } else if (check == "no rect") {
      EXPECT_EQ(f->foreground.hwnd, 0u) << label;  // a negative number reads as 0
      EXPECT_FALSE(f->foreground.rect);
      EXPECT_EQ(std::get<capture_types::ForegroundRectUnknown>(f->foreground_rect).reason,
                "foreground window rectangle unavailable");
    } else if (check.starts_with("class ")) {
      EXPECT_EQ(*f->foreground.class_name, check.substr(6)) << label;
    } else if (check == "focus none") {
      EXPECT_TRUE(std::holds_alternative<capture_types::FocusNone>(f->focus)) << label;
    } else if (check.starts_with("focus unknown: ")) {
      auto* u = std::get_if<capture_types::FocusUnknown>(&f->focus);
      ASSERT_TRUE(u) << label;
      EXPECT_EQ(u->reason, check.substr(15));
    } else if (check == "no caret") {
      auto& focused = std::get<capture_types::FocusFocused>(f->focus);
      EXPECT_EQ(*focused.control.class_name, "");
      EXPECT_FALSE(focused.control.rect);  // a position without a size places nothing
      EXPECT_FALSE(focused.caret_rect);
    }
  }
}

TEST_F(Readback, CopiesTheFrameAsRgbaWithAStableObservation) {
  auto sample = first_frame();
  ASSERT_TRUE(sample);
  const auto t = std::get<FrameOutcome::Frame>(sample->value).presentation_100ns;
  auto c = source_.read_outcome(std::move(*sample));
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(c->rgba());
  const auto& px = **c->rgba();
  ASSERT_EQ(px.size(), 2880u * 1800 * 4);
  auto at = [&](std::size_t x, std::size_t y) {
    const std::uint8_t* p = px.data() + (y * 2880 + x) * 4;
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(at(0, 0), (std::array<int, 4>{0x1e, 0x2a, 0x38, 0xff}));        // background
  EXPECT_EQ(at(300, 200), (std::array<int, 4>{0xf4, 0xf1, 0xea, 0xff}));    // painted rectangle
  EXPECT_EQ(at(2879, 1799), (std::array<int, 4>{0x1e, 0x2a, 0x38, 0xff}));  // last pixel
  EXPECT_EQ(c->width, 2880u);
  EXPECT_EQ(c->height, 1800u);
  EXPECT_TRUE(c->captured_at_unix_ms);
  EXPECT_FALSE(c->revision);
  ASSERT_TRUE(c->observation);
  EXPECT_EQ(c->observation->source_id, source_.stream->source_key());
  EXPECT_EQ(c->observation->system_relative_100ns, static_cast<std::int64_t>(t));
  auto& f = std::get<ForegroundFacts>(c->observation->facts);
  EXPECT_EQ(f.foreground.hwnd, 77u);
  EXPECT_TRUE(std::holds_alternative<capture_types::FocusFocused>(f.focus));

  auto a = source_.accept_capture(std::move(*c));
  auto b = source_.accept_capture(source_.unavailable("x"));
  EXPECT_EQ(a->revision, 0u);
  EXPECT_EQ(b->revision, 1u);
  source_.next_revision = UINT64_MAX;
  EXPECT_EQ(source_.accept_capture(source_.unavailable("x")).error(),
            "SCStream capture revision exhausted u64");
}

TEST_F(Readback, ChangesDuringTheCopyAreNotTrusted) {
  struct Case {
    const char* knobs;
    const char* reason;  // or, with the window facts kept, the focus reason
    bool facts_kept;
  } cases[] = {
      {R"({"window_moves_during_copy":true})",
       "foreground identity or physical layout changed during RGBA readback", false},
      {R"({"focus_lost_during_copy":true})",
       "native input destination changed during RGBA readback", true},
  };
  for (const auto& c : cases) {
    auto capture = read_with_knobs(c.knobs);
    ASSERT_TRUE(capture && capture->rgba()) << c.knobs;  // the pixels are delivered all the same
    const auto& facts = capture->observation->facts;
    if (!c.facts_kept) {
      EXPECT_EQ(*std::get<SharedText>(facts), c.reason);
    } else {
      auto& f = std::get<ForegroundFacts>(facts);
      EXPECT_EQ(f.foreground.hwnd, 77u);
      EXPECT_EQ(std::get<capture_types::FocusUnknown>(f.focus).reason, c.reason);
    }
  }
}

TEST_F(Readback, SamplesThatGiveNoImage) {
  struct Case {
    const char* knobs;
    const char* text;
    bool whole_readback_fails;
  } cases[] = {
      {R"({"missing_image_buffer":true})", "CMSampleBufferGetImageBuffer returned null", false},
      {R"({"lock_status":-6660})", "CVPixelBufferLockBaseAddress failed with status -6660", false},
      {R"({"short_rows":true})", "CVPixelBuffer bytes_per_row 11519 is smaller than 11520", false},
      {R"({"null_base_address":true})", "CVPixelBufferGetBaseAddress returned null", false},
      {R"({"narrower_buffer":1})",
       "display 1 current content size is 2879x1800, expected 2880x1800", true},
  };
  for (const auto& c : cases) {
    auto capture = read_with_knobs(c.knobs);
    if (c.whole_readback_fails) {
      ASSERT_FALSE(capture) << c.knobs;
      EXPECT_EQ(capture.error(), c.text);
    } else {
      ASSERT_TRUE(capture) << c.knobs;
      ASSERT_TRUE(capture->unavailable()) << c.knobs;
      EXPECT_EQ(*capture->unavailable(), c.text);
      EXPECT_FALSE(capture->observation);
      EXPECT_FALSE(capture->captured_at_unix_ms);
      EXPECT_EQ(capture->width, 2880u);  // still where and how big
    }
  }
}

// An image buffer that counts locks and unlocks and answers with the given geometry.
struct CountingImage final : platform::screen_capture::ImageBuffer {
  std::size_t w, h, stride;
  bool base = true;
  std::vector<std::uint8_t> bytes;
  int locks = 0, unlocks = 0;
  CountingImage(std::size_t w_, std::size_t h_, std::size_t stride_)
      : w(w_), h(h_), stride(stride_), bytes(stride_ * h_) {}
  std::int32_t lock_read_only() override { return ++locks, 0; }
  void unlock_read_only() override { ++unlocks; }
  std::size_t width() const override { return w; }
  std::size_t height() const override { return h; }
  std::size_t bytes_per_row() const override { return stride; }
  const std::uint8_t* base_address() const override { return base ? bytes.data() : nullptr; }
};
struct OneImageSample final : platform::screen_capture::SampleBuffer {
  std::shared_ptr<CountingImage> image;
  std::optional<std::vector<platform::screen_capture::SampleAttachments>> attachments()
      const override {
    return std::nullopt;
  }
  platform::screen_capture::Time presentation_time() const override { return {}; }
  std::shared_ptr<platform::screen_capture::ImageBuffer> image_buffer() const override {
    return image;
  }
  std::shared_ptr<SampleBuffer> retain() override { return nullptr; }
};

TEST_F(Readback, TheBufferIsUnlockedOnEveryPath) {
  ASSERT_TRUE(first_frame());
  const auto key = source_.stream->source_key();
  struct Case {
    std::size_t w, h, stride;
    bool base;
  } cases[] = {
      {2880, 1800, 2880 * 4, true},      // copied
      {2880, 1800, 2880 * 4 - 4, true},  // rows too short
      {2880, 1800, 2880 * 4, false},     // no base address
      {2879, 1800, 2879 * 4, true},      // another size: the whole readback fails
  };
  for (const auto& c : cases) {
    auto sample = std::make_shared<OneImageSample>();
    sample->image = std::make_shared<CountingImage>(c.w, c.h, c.stride);
    sample->image->base = c.base;
    (void)source_.read_outcome({FrameOutcome::Frame{sample, key, 42}});
    EXPECT_EQ(sample->image->locks, 1) << c.w << " " << c.stride;
    EXPECT_EQ(sample->image->unlocks, 1) << c.w << " " << c.stride << " " << c.base;
  }
}

TEST_F(Readback, SamplesThatAreNotFramesOfTheLiveStream) {
  auto sample = first_frame();
  ASSERT_TRUE(sample);
  auto& frame = std::get<FrameOutcome::Frame>(sample->value);
  struct Case {
    SharedText key;
    std::uint64_t t;
    bool stream;
    const char* text;
  } cases[] = {
      {capture_types::shared_text("sck:0:display=1:origin=0,0:size=2880x1800"), 1, true,
       "SCStream frame belongs to a replaced capture session"},
      {frame.source_key, std::uint64_t{1} << 63, true, "WGC SystemRelativeTime is negative"},
      {frame.source_key, 1, false, "display 1 returned a frame without a live capture session"},
  };
  for (const auto& c : cases) {
    if (!c.stream) source_.stream.reset();
    auto capture = source_.read_outcome({FrameOutcome::Frame{frame.sample, c.key, c.t}});
    ASSERT_TRUE(capture);
    EXPECT_EQ(*capture->unavailable(), c.text);
    EXPECT_FALSE(capture->observation);
  }
  auto unavailable = source_.read_outcome(
      {FrameOutcome::FrameUnavailable{"SCStream frame unavailable (status=2)"}});
  EXPECT_EQ(*unavailable->unavailable(), "SCStream frame unavailable (status=2)");
  EXPECT_EQ(
      source_.read_outcome({FrameOutcome::StreamStopped{"SCStream stopped unexpectedly"}}).error(),
      "SCStream stopped unexpectedly");
}

TEST_F(Readback, TopologyCheckAsksForARebuildOnlyWhenTheCaptureDisplayChanged) {
  auto requested = [&] {
    auto r = mailbox_->take_rebuild_request();
    return std::get<bool>(r);
  };
  source_.check_topology(*mailbox_);
  EXPECT_FALSE(requested());
  apply(R"({"op":"set_mode","display":1,"width":1440,"height":900})");
  source_.check_topology(*mailbox_);
  EXPECT_TRUE(requested());
  SetUp();
  apply(R"({"op":"set_displays","displays":[{"id":1,"bounds":[0,0,1440,900],"mode":[2880,1800]},
                                              {"id":2,"main":true,"bounds":[1440,0,800,600]}]})");
  source_.check_topology(*mailbox_);  // another main display
  EXPECT_TRUE(requested());
}

}  // namespace
}  // namespace kesu::ui
