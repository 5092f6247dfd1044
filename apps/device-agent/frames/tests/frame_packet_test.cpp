// Captures turned into frame packets (the checks, the observation's frame form, the shared
// pixels) and the store of recent frames.
#include "device-agent/frames/frame_packet.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "device-link/frames/tests/png_decode.h"

namespace kesu::device_agent::frames {
namespace {

namespace ct = ui::capture_types;

const device_link::SessionIdentity kIdentity{"t1", "d1", "sess", "clock"};

ct::CurrentPrimaryScreenCapture capture(std::uint32_t w = 8, std::uint32_t h = 6,
                                        std::uint64_t revision = 3) {
  ct::CurrentPrimaryScreenCapture c;
  c.revision = revision;
  c.captured_at_unix_ms = 1'700'000'000'000;
  c.width = w;
  c.height = h;
  c.origin_x = -8;
  c.origin_y = 4;
  auto px = device_link::testing::screen_like_rgba(w, h);
  c.pixels = ct::shared_bytes(ct::Bytes(px));
  ct::ForegroundFacts facts{
      ct::ForegroundRectKnown{{1, 2, 3, 4}},
      ct::make_window_record("Cls", "Title", 77, 501, ct::CaptureRect{1, 2, 3, 4}),
      ct::FocusNone{}};
  c.observation = ct::WindowObservation{facts, ct::shared_text("sck:1"), 5000, 2};
  return c;
}

TEST(BuildFramePacket, RefusalsInTheOrderOfTheChecks) {
  struct Case {
    const char* name;
    std::function<void(ct::CurrentPrimaryScreenCapture&)> spoil;
    const char* code;
  };
  const Case cases[] = {
      {"no stamp and no revision",
       [](auto& c) {
         c.observation.reset();
         c.revision.reset();
       },
       "capture_stamp_missing"},
      {"no revision", [](auto& c) { c.revision.reset(); }, "capture_revision_missing"},
      {"no wall-clock time", [](auto& c) { c.captured_at_unix_ms.reset(); },
       "capture_time_missing"},
      {"no pixels", [](auto& c) { c.pixels = std::string("stream stopped"); },
       "capture_unavailable"},
      {"a title that is not UTF-8",
       [](auto& c) {
         auto& facts = std::get<ct::ForegroundFacts>(c.observation->facts);
         facts.foreground.title = ct::shared_text("\xff\xfe");
       },
       "native_sampling_frame_mismatch"},
      {"8193 pixels wide",
       [](auto& c) {
         c.width = 8193;
         c.height = 10;
         c.pixels = ct::shared_bytes(*ct::Bytes::try_uninitialized(8193 * 10 * 4));
       },
       "frame_encode_failed"},
      {"a buffer of the wrong size", [](auto& c) { c.height = 5; }, "frame_encode_failed"},
  };
  for (const auto& c : cases) {
    auto cap = capture();
    c.spoil(cap);
    auto packet = build_frame_packet(std::move(cap), kIdentity, std::nullopt, true);
    ASSERT_FALSE(packet) << c.name;
    EXPECT_EQ(packet.error(), c.code) << c.name;
  }
}

TEST(BuildFramePacket, AKeyframeOfTheCapturesOwnPixelsThenADeltaAgainstIt) {
  auto first = capture();
  const auto* pixels = first.rgba()->get();
  auto key = build_frame_packet(first, kIdentity, std::nullopt, true);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->rgba.get(), pixels);  // shared, not copied
  EXPECT_EQ(key->identity, (frame::FrameIdentity{"t1", "d1", "sess", "sck:1", 3, "clock",
                                                 1'700'000'000'000, 5000, 2}));
  EXPECT_EQ(key->global_origin, (frame::GlobalPoint{-8, 4}));
  const auto& png = std::get<frame::FrameEncoding::Keyframe>(key->encoding.value).png;
  auto decoded = device_link::testing::decode_png(*base::base64::decode_standard(png));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->channels, 3);  // opaque pixels with RGB frames allowed

  auto next = capture(8, 6, 4);
  auto delta = build_frame_packet(next, kIdentity, retained_of(*key), true);
  ASSERT_TRUE(delta);
  const auto* d = std::get_if<frame::FrameEncoding::Delta>(&delta->encoding.value);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->base_revision, 3u);
  EXPECT_TRUE(d->tiles.empty());
}

TEST(FrameObservation, FactsAndReasonsInTheFrameForm) {
  const std::string long_reason = std::string(255, 'a') + "\xc3\xa9" + "bc";  // é spans byte 256
  ct::ForegroundFacts facts{
      ct::ForegroundRectUnknown{long_reason},
      ct::make_window_record("Cls", "Title", 77, 501, std::nullopt),
      ct::FocusFocused{ct::make_window_record("Edit", "", 78, 501, std::nullopt),
                       ct::CaptureRect{5, 6, 1, 16}}};
  auto known = frame_observation(ct::WindowObservation{facts, ct::shared_text("s"), 1, 0});
  const auto& k = std::get<frame::NativeWindowObservation::Known>(known.value).facts;
  EXPECT_EQ(k.foreground.title, "Title");
  EXPECT_EQ(k.foreground.hwnd, 77u);
  EXPECT_FALSE(k.foreground_rect);
  EXPECT_EQ(k.occlusion_unknown_reason, std::string(255, 'a'));  // cut before the é
  const auto& focused = std::get<frame::FocusObservation::Focused>(k.focus.value);
  EXPECT_EQ(focused.control.class_name, "Edit");
  EXPECT_EQ(focused.caret_rect, (frame::Rect{5, 6, 1, 16}));

  auto unknown = frame_observation(
      ct::WindowObservation{ct::shared_text(std::string(300, 'r')), ct::shared_text("s"), 1, 0});
  EXPECT_EQ(std::get<frame::NativeWindowObservation::Unknown>(unknown.value).reason,
            std::string(256, 'r'));
}

frame::RetainedFrame retained(const std::string& source, std::uint64_t revision,
                              std::size_t bytes = 4) {
  auto meta = std::make_shared<frame::ValidatedFrameMetadata>();
  meta->identity.source_id = source;
  meta->identity.revision = revision;
  return {meta, std::make_shared<const base::Bytes>(*base::Bytes::try_uninitialized(bytes)),
          nullptr};
}

std::vector<std::uint64_t> revisions(RetainedFrameStore& store) {
  std::vector<std::uint64_t> out;
  for (const auto& f : store.frames) out.push_back(f.metadata->identity.revision);
  return out;
}

TEST(RetainFrame, EachRevisionOnceAndOneSourceAtATime) {
  RetainedFrameStore store;
  for (std::uint64_t r : {5, 6, 6, 4}) retain_frame(store, retained("a", r));
  EXPECT_EQ(revisions(store), (std::vector<std::uint64_t>{5, 6}));
  store.pinned.insert(5);
  retain_frame(store, retained("b", 1));
  EXPECT_EQ(revisions(store), std::vector<std::uint64_t>{1});
  EXPECT_EQ(store.source_key, "b");
  EXPECT_TRUE(store.pinned.empty());
  EXPECT_EQ(store.total_bytes, 4u);
}

TEST(RetainFrame, TheCapSparesPinnedFramesWhileItCan) {
  constexpr std::size_t kFrame = 100u << 20;  // 100 MiB, never touched
  RetainedFrameStore store;
  for (std::uint64_t r : {1, 2}) retain_frame(store, retained("a", r, kFrame));
  store.pinned = {1};
  retain_frame(store, retained("a", 3, kFrame));  // 300 MiB: the unpinned 2 goes
  EXPECT_EQ(revisions(store), (std::vector<std::uint64_t>{1, 3}));
  store.pinned = {1, 3};
  retain_frame(store, retained("a", 4, kFrame));  // only pinned ones left: the oldest goes
  EXPECT_EQ(revisions(store), (std::vector<std::uint64_t>{3, 4}));
  retain_frame(store, retained("a", 5, 300u << 20));  // alone over the cap: kept alone
  EXPECT_EQ(revisions(store), std::vector<std::uint64_t>{5});
  EXPECT_EQ(store.total_bytes, 300u << 20);
}

}  // namespace
}  // namespace kesu::device_agent::frames
