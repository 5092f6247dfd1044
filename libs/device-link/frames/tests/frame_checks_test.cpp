#include <gtest/gtest.h>

#include <functional>

#include "device-link/frames/frame.h"

namespace kesu::device_link::frame {
namespace {

FrameIdentity frame_identity() {
  return {.tenant_id = "t",
          .device_id = "d",
          .session_id = "s",
          .source_id = "src",
          .revision = 1,
          .client_clock_id = "c",
          .captured_at_unix_ms = 5,
          .system_relative_100ns = 1000,
          .capture_discard_count = 0};
}

ObservedWindow window() {
  return {.hwnd = 7,
          .process_id = 42,
          .class_name = "Button",
          .title = "OK",
          .rect = Rect{1, 2, 3, 4},
          .visible = true,
          .minimized = false};
}

PointerObservation pointer() {
  CursorObservation cursor{
      .flags = 1,
      .system_resources = {{CursorResource::IdcArrow, {ObservedFact<bool>::Known{true}}},
                           {CursorResource::IdcIbeam, {ObservedFact<bool>::Unknown{"not sampled"}}},
                           {CursorResource::IdcHand, {ObservedFact<bool>::Known{false}}}}};
  return {.physical_position_global_xy = {ObservedFact<GlobalPoint>::Known{{-5, 9}}},
          .cursor = {ObservedFact<CursorObservation>::Known{cursor}}};
}

// A sampled observation that agrees with frame_identity() on a 100 x 50 frame at (-10, 20).
NativeWindowObservation sampled() {
  WindowFacts facts{.foreground = window(),
                    .focus = {FocusObservation::Focused{window(), Rect{0, 0, 1, 10}}},
                    .foreground_rect = Rect{0, 0, 100, 50},
                    .occlusion_unknown_reason = "covered?"};
  ObservationSampling s{.source_id = "src",
                        .client_clock_id = "c",
                        .frame_system_relative_100ns = 1000,
                        .dimensions = {100, 50},
                        .global_origin = {-10, 20},
                        .before_rgba_readback = {900, 950},
                        .after_rgba_readback = {1050, 1100},
                        .foreground_layout_agreement = true,
                        .native_focus_identity_agreement = std::nullopt,
                        .pointer_before_rgba_readback = pointer(),
                        .pointer_after_rgba_readback = pointer()};
  return {NativeWindowObservation::Sampled{{ObservedFact<WindowFacts>::Known{facts}}, s}};
}

auto& S(NativeWindowObservation& o) {
  return std::get<NativeWindowObservation::Sampled>(o.value);
}
auto& facts(NativeWindowObservation& o) {
  return std::get<ObservedFact<WindowFacts>::Known>(S(o).facts.value).value;
}
auto& cursor(PointerObservation& p) {
  return std::get<ObservedFact<CursorObservation>::Known>(p.cursor.value).value;
}

std::expected<void, LinkError> check(const NativeWindowObservation& o) {
  return validate_native_window_observation(o, frame_identity(), 100, 50, {-10, 20});
}

TEST(FrameIdentityCheck, SessionPartAndSourceLength) {
  EXPECT_TRUE(validate_frame_identity(frame_identity()));
  auto id = frame_identity();
  id.source_id = std::string(128, '\n');  // any characters, 1 to 128 bytes
  EXPECT_TRUE(validate_frame_identity(id));
  id.source_id = "ü /\"";
  EXPECT_TRUE(validate_frame_identity(id));
  for (auto bad : std::vector<std::function<void(FrameIdentity&)>>{
           [](auto& i) { i.source_id = std::string(129, 'a'); },
           [](auto& i) { i.source_id.clear(); },
           [](auto& i) { i.source_id = "display-\xff"; },  // no JSON text can carry it
           [](auto& i) { i.tenant_id = "a b"; }, [](auto& i) { i.device_id.clear(); },
           [](auto& i) { i.session_id = std::string(129, 's'); },
           [](auto& i) { i.client_clock_id = "c\n"; }}) {
    auto i = frame_identity();
    bad(i);
    EXPECT_EQ(validate_frame_identity(i).error(), LinkError::InvalidIdentity);
  }
}

TEST(ObservationCheck, EveryLimitedTextPassesAtItsLimitAndFailsOneByteOver) {
  using Set = std::function<void(NativeWindowObservation&, std::string)>;
  struct Case {
    const char* name;
    std::size_t limit;
    Set set;
  };
  const Case cases[] = {
      {"class_name", 1024, [](auto& o, auto t) { facts(o).foreground.class_name = t; }},
      {"title", 2048, [](auto& o, auto t) { facts(o).foreground.title = t; }},
      {"control title", 2048,
       [](auto& o, auto t) {
         std::get<FocusObservation::Focused>(facts(o).focus.value).control.title = t;
       }},
      {"focus reason", 256,
       [](auto& o, auto t) { facts(o).focus.value = FocusObservation::Unknown{t}; }},
      {"occlusion", 256, [](auto& o, auto t) { facts(o).occlusion_unknown_reason = t; }},
      {"unknown facts", 256,
       [](auto& o, auto t) { S(o).facts.value = ObservedFact<WindowFacts>::Unknown{t}; }},
      {"sampling source", 128, [](auto& o, auto t) { S(o).sampling.source_id = t; }},
      {"sampling clock", 128, [](auto& o, auto t) { S(o).sampling.client_clock_id = t; }},
      {"position reason", 256,
       [](auto& o, auto t) {
         S(o).sampling.pointer_before_rgba_readback.physical_position_global_xy.value =
             ObservedFact<GlobalPoint>::Unknown{t};
       }},
      {"cursor reason", 256,
       [](auto& o, auto t) {
         S(o).sampling.pointer_after_rgba_readback.cursor.value =
             ObservedFact<CursorObservation>::Unknown{t};
       }},
      {"matched reason", 256,
       [](auto& o, auto t) {
         cursor(S(o).sampling.pointer_after_rgba_readback).system_resources[1].matched.value =
             ObservedFact<bool>::Unknown{t};
       }},
      {"unknown kind", 256, [](auto& o, auto t) { o.value = NativeWindowObservation::Unknown{t}; }},
      {"known kind", 2048,
       [](auto& o, auto t) {
         auto f = facts(o);
         f.foreground.title = t;
         o.value = NativeWindowObservation::Known{f};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // At the limit, one byte over, and at the limit but not UTF-8 (the frame's JSON could not
    // carry it).
    for (std::size_t len : {c.limit, c.limit + 1, c.limit - 1}) {
      auto o = sampled();
      std::string text(len, 'x');
      if (len < c.limit) text += '\xc3';
      c.set(o, text);
      // The sampling's identifiers must also equal the frame's, so the frame takes the same text.
      auto id = frame_identity();
      if (std::string_view(c.name) == "sampling source") id.source_id = text;
      if (std::string_view(c.name) == "sampling clock") id.client_clock_id = text;
      auto r = validate_native_window_observation(o, id, 100, 50, {-10, 20});
      if (len == c.limit && text.back() == 'x') {
        EXPECT_TRUE(r);
      } else {
        EXPECT_EQ(r.error(), LinkError::TooLong);
      }
    }
  }
}

TEST(ObservationCheck, SampledObservationMustAgreeWithItsFrame) {
  EXPECT_TRUE(check(sampled()));
  using Change = std::function<void(ObservationSampling&)>;
  const std::pair<const char*, Change> mismatches[] = {
      {"source", [](auto& s) { s.source_id = "src2"; }},
      {"clock", [](auto& s) { s.client_clock_id = "C"; }},
      {"time", [](auto& s) { s.frame_system_relative_100ns += 1; }},
      {"width", [](auto& s) { s.dimensions.width = 101; }},
      {"height", [](auto& s) { s.dimensions.height = 49; }},
      {"origin x", [](auto& s) { s.global_origin.x = 10; }},
      {"origin y", [](auto& s) { s.global_origin.y = 21; }},
      {"before reversed",
       [](auto& s) {
         s.before_rgba_readback = {951, 950};
       }},
      {"after reversed",
       [](auto& s) {
         s.after_rgba_readback = {1100, 1099};
       }},
      {"after starts before the before ends",
       [](auto& s) { s.after_rgba_readback.started_qpc_100ns = 949; }},
      {"resource twice",
       [](auto& s) {
         cursor(s.pointer_before_rgba_readback).system_resources[2].resource =
             CursorResource::IdcArrow;
       }},
      {"four resources",
       [](auto& s) {
         auto& list = cursor(s.pointer_after_rgba_readback).system_resources;
         list.push_back(list[0]);
         list[3].resource = CursorResource::IdcHand;
       }},
  };
  for (const auto& [name, change] : mismatches) {
    auto o = sampled();
    change(S(o).sampling);
    EXPECT_EQ(check(o).error(), LinkError::ObservationMismatch) << name;
  }
  const std::pair<const char*, Change> passes[] = {
      {"after starts when the before ends",
       [](auto& s) { s.after_rgba_readback.started_qpc_100ns = 950; }},
      {"missing times skip their comparisons",
       [](auto& s) {
         s.before_rgba_readback = {std::nullopt, 2000};
         s.after_rgba_readback = {std::nullopt, 1};
       }},
      {"start without finish",
       [](auto& s) {
         s.before_rgba_readback = {5000, std::nullopt};
       }},
      {"unknown cursor",
       [](auto& s) {
         s.pointer_before_rgba_readback.cursor.value =
             ObservedFact<CursorObservation>::Unknown{"gone"};
       }},
      {"no resources",
       [](auto& s) { cursor(s.pointer_before_rgba_readback).system_resources.clear(); }},
  };
  for (const auto& [name, change] : passes) {
    auto o = sampled();
    change(S(o).sampling);
    EXPECT_TRUE(check(o)) << name;
  }
}

TEST(ObservationCheck, LengthRulesComeFirstAndOnlySampledIsCompared) {
  auto o = sampled();
  S(o).sampling.dimensions.width = 1;
  facts(o).foreground.title = std::string(2049, 't');
  EXPECT_EQ(check(o).error(), LinkError::TooLong);

  NativeWindowObservation known{NativeWindowObservation::Known{facts(o)}};
  facts(o).foreground.title = "short";
  known = NativeWindowObservation{NativeWindowObservation::Known{facts(o)}};
  NativeWindowObservation defaults;
  for (const auto& obs : {known, defaults}) {
    EXPECT_TRUE(validate_native_window_observation(obs, frame_identity(), 1, 1, {0, 0}));
    EXPECT_TRUE(validate_native_window_observation(obs, frame_identity(), 8000, 3, {-99, 7}));
  }
  EXPECT_EQ(std::get<NativeWindowObservation::Unknown>(defaults.value).reason, "not_transmitted");
}

}  // namespace
}  // namespace kesu::device_link::frame
