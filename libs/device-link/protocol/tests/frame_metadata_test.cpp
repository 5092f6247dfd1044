#include "device-link/protocol/frame_metadata.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"

namespace kesu::device_link::protocol {
namespace {

namespace json = base::json;
using namespace frame;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// What an entry writer appends, inside the braces its caller writes.
std::string object_of(const std::function<void(json::Writer&)>& write) {
  json::Writer w;
  w.begin_object();
  write(w);
  w.end_object();
  return w.take().value_or("");
}

FrameIdentity frame_identity() {
  return {.tenant_id = "t-1",
          .device_id = "d-1",
          .session_id = "s-1",
          .source_id = "device:ab",
          .revision = 7,
          .client_clock_id = "clk",
          .captured_at_unix_ms = 1700000000000,
          .system_relative_100ns = kMaxU64,
          .capture_discard_count = 3};
}
const std::string kIdentityJson =
    R"({"tenant_id":"t-1","device_id":"d-1","session_id":"s-1","source_id":"device:ab","revision":7,)"
    R"("client_clock_id":"clk","captured_at_unix_ms":1700000000000,)"
    R"("system_relative_100ns":18446744073709551615,"capture_discard_count":3})";

ObservedWindow window() {
  return {.hwnd = kMaxU64,
          .process_id = kMaxU32,
          .class_name = "Chrome_WidgetWin_1",
          .title = "Inbox",
          .rect = Rect{-1920, -8, 800, 600},
          .visible = true,
          .minimized = false};
}
const std::string kWindow =
    R"({"hwnd":18446744073709551615,"process_id":4294967295,"class_name":"Chrome_WidgetWin_1",)"
    R"("title":"Inbox","rect":[-1920,-8,800,600],"visible":true,"minimized":false})";
// The same window with nothing optional: the key stays, with null.
const std::string kBareWindow =
    R"({"hwnd":0,"process_id":0,"class_name":"","title":"","rect":null,"visible":false,"minimized":false})";

WindowFacts facts() {
  return {.foreground = window(),
          .focus = {FocusObservation::Focused{window(), Rect{10, 20, 1, 16}}},
          .foreground_rect = Rect{-1920, 0, 1920, 1080},
          .occlusion_unknown_reason = "ax_denied"};
}
const std::string kFactsMembers =
    R"("foreground":)" + kWindow + R"(,"focus":{"status":"focused","control":)" + kWindow +
    R"(,"caret_rect":[10,20,1,16]},"foreground_rect":[-1920,0,1920,1080],)"
    R"("occlusion_unknown_reason":"ax_denied")";
const std::string kBareFactsMembers = R"("foreground":)" + kBareWindow +
                                      R"(,"focus":{"status":"none"},"foreground_rect":null,)"
                                      R"("occlusion_unknown_reason":null)";

PointerObservation pointer() {
  using Point = ObservedFact<GlobalPoint>;
  using Cursor = ObservedFact<CursorObservation>;
  using Matched = ObservedFact<bool>;
  return {.physical_position_global_xy = {Point::Known{{-5, -2147483647 - 1}}},
          .cursor = {Cursor::Known{
              {.flags = 1,
               .system_resources = {{CursorResource::IdcIbeam, {Matched::Known{true}}},
                                    {CursorResource::IdcHand, {Matched::Unknown{"no_handle"}}},
                                    {CursorResource::IdcArrow, {Matched::Known{false}}}}}}}};
}
const std::string kPointer =
    R"({"physical_position_global_xy":{"status":"known","value":[-5,-2147483648]},)"
    R"("cursor":{"status":"known","value":{"flags":1,"system_resources":[)"
    R"({"resource":"IDC_IBEAM","matched":{"status":"known","value":true}},)"
    R"({"resource":"IDC_HAND","matched":{"status":"unknown","reason":"no_handle"}},)"
    R"({"resource":"IDC_ARROW","matched":{"status":"known","value":false}}]}}})";

ObservationSampling sampling() {
  return {.source_id = "device:ab",
          .client_clock_id = "clk",
          .frame_system_relative_100ns = 99,
          .dimensions = {1920, 1080},
          .global_origin = {-1920, 0},
          .before_rgba_readback = {10, 11},
          .after_rgba_readback = {std::nullopt, 12},
          .foreground_layout_agreement = true,
          .native_focus_identity_agreement = std::nullopt,
          .pointer_before_rgba_readback = pointer(),
          .pointer_after_rgba_readback = {{ObservedFact<GlobalPoint>::Unknown{"no_pointer"}},
                                          {ObservedFact<CursorObservation>::Known{{0, {}}}}}};
}
const std::string kSampling =
    R"({"source_id":"device:ab","client_clock_id":"clk","frame_system_relative_100ns":99,)"
    R"("dimensions":[1920,1080],"global_origin":[-1920,0],)"
    R"("before_rgba_readback":{"started_qpc_100ns":10,"finished_qpc_100ns":11},)"
    R"("after_rgba_readback":{"started_qpc_100ns":null,"finished_qpc_100ns":12},)"
    R"("foreground_layout_agreement":true,"native_focus_identity_agreement":null,)"
    R"("pointer_before_rgba_readback":)" +
    kPointer +
    R"(,"pointer_after_rgba_readback":{"physical_position_global_xy":{"status":"unknown","reason":"no_pointer"},)"
    R"("cursor":{"status":"known","value":{"flags":0,"system_resources":[]}}}})";

FramePacket packet(FrameEncoding encoding) {
  FramePacket p;
  p.identity = frame_identity();
  p.width = 300;
  p.height = 200;
  p.global_origin = {-1920, 0};
  p.rgba_sha256 = std::string(64, 'a');
  p.encoding = std::move(encoding);
  return p;
}
const std::string kPacketHead =
    R"({"identity":)" + kIdentityJson + R"(,"width":300,"height":200,"global_origin":[-1920,0],)" +
    R"("rgba_sha256":")" + std::string(64, 'a') +
    R"(","native_window_observation":{"status":"unknown","reason":"not_transmitted"},)";

FramePayloadHeader header(FramePayloadEncoding encoding) {
  FramePayloadHeader h;
  h.sequence = kMaxU64;
  h.identity = frame_identity();
  h.width = 300;
  h.height = 200;
  h.global_origin = {-1920, 0};
  h.rgba_sha256 = std::string(64, 'a');
  h.encoding = std::move(encoding);
  h.payload_len = 70000;
  h.payload_sha256 = std::string(64, 'b');
  h.chunk_size = 65536;
  h.chunk_count = 2;
  return h;
}
const std::string kHeaderHead =
    R"({"sequence":18446744073709551615,"identity":)" + kIdentityJson +
    R"(,"width":300,"height":200,"global_origin":[-1920,0],"rgba_sha256":")" +
    std::string(64, 'a') +
    R"(","native_window_observation":{"status":"unknown","reason":"not_transmitted"},)";
const std::string kHeaderTail = R"(,"payload_len":70000,"payload_sha256":")" +
                                std::string(64, 'b') + R"(","chunk_size":65536,"chunk_count":2})";

struct Case {
  std::string name;
  std::function<void(json::Writer&)> write;
  std::string expected;
};

std::vector<Case> cases() {
  using Obs = NativeWindowObservation;
  return {
      {"default observation", [](auto& w) { write_native_window_observation_entry(w, {}); },
       R"({"native_window_observation":{"status":"unknown","reason":"not_transmitted"}})"},
      {"unknown observation",
       [](auto& w) { write_native_window_observation_entry(w, {Obs::Unknown{"locked"}}); },
       R"({"native_window_observation":{"status":"unknown","reason":"locked"}})"},
      {"known observation: facts inline",
       [](auto& w) { write_native_window_observation_entry(w, {Obs::Known{facts()}}); },
       R"({"native_window_observation":{"status":"known",)" + kFactsMembers + "}}"},
      {"known observation: absent values are null",
       [](auto& w) { write_native_window_observation_entry(w, {Obs::Known{}}); },
       R"({"native_window_observation":{"status":"known",)" + kBareFactsMembers + "}}"},
      {"sampled observation",
       [](auto& w) {
         write_native_window_observation_entry(
             w, {Obs::Sampled{{ObservedFact<WindowFacts>::Known{facts()}}, sampling()}});
       },
       R"({"native_window_observation":{"status":"sampled","facts":{"status":"known","value":{)" +
           kFactsMembers + R"(}},"sampling":)" + kSampling + "}}"},
      {"sampled observation with unknown facts",
       [](auto& w) {
         write_native_window_observation_entry(
             w, {Obs::Sampled{{ObservedFact<WindowFacts>::Unknown{"denied"}}, {}}});
       },
       R"({"native_window_observation":{"status":"sampled","facts":{"status":"unknown","reason":"denied"},"sampling":{)"
       R"("source_id":"","client_clock_id":"","frame_system_relative_100ns":0,"dimensions":[0,0],"global_origin":[0,0],)"
       R"("before_rgba_readback":{"started_qpc_100ns":null,"finished_qpc_100ns":null},)"
       R"("after_rgba_readback":{"started_qpc_100ns":null,"finished_qpc_100ns":null},)"
       R"("foreground_layout_agreement":null,"native_focus_identity_agreement":null,)"
       R"("pointer_before_rgba_readback":{"physical_position_global_xy":{"status":"known","value":[0,0]},)"
       R"("cursor":{"status":"known","value":{"flags":0,"system_resources":[]}}},)"
       R"("pointer_after_rgba_readback":{"physical_position_global_xy":{"status":"known","value":[0,0]},)"
       R"("cursor":{"status":"known","value":{"flags":0,"system_resources":[]}}}}}})"},
      {"focus none", [](auto& w) { write_focus_entry(w, {FocusObservation::None{}}); },
       R"({"focus":{"status":"none"}})"},
      {"focus unknown",
       [](auto& w) { write_focus_entry(w, {FocusObservation::Unknown{"ax_timeout"}}); },
       R"({"focus":{"status":"unknown","reason":"ax_timeout"}})"},
      {"focused control without caret",
       [](auto& w) {
         write_focus_entry(w, {FocusObservation::Focused{window(), {}}});
       },
       R"({"focus":{"status":"focused","control":)" + kWindow + R"(,"caret_rect":null}})"},
      {"window under the caller's key", [](auto& w) { write_window_entry(w, "control", window()); },
       R"({"control":)" + kWindow + "}"},
      {"window texts: control characters escaped, UTF-8 raw",
       [](auto& w) {
         ObservedWindow win;
         win.class_name = "\xe7\xaa\x97\xe5\x8f\xa3";  // 窗口
         win.title = "a\nb\tc\b\f\r\x01\x1b\x1f\x7f\"q\\/\xe6\x94\xb6\xe4\xbb\xb6";
         write_window_entry(w, "foreground", win);
       },
       "{\"foreground\":{\"hwnd\":0,\"process_id\":0,\"class_name\":\"\xe7\xaa\x97\xe5\x8f\xa3\","
       "\"title\":"
       "\"a\\nb\\tc\\b\\f\\r\\u0001\\u001b\\u001f\x7f\\\"q\\\\/"
       "\xe6\x94\xb6\xe4\xbb\xb6\",\"rect\":null,"
       "\"visible\":false,\"minimized\":false}}"},
      {"readback timing, both absent",
       [](auto& w) { write_readback_timing_entry(w, "after_rgba_readback", {}); },
       R"({"after_rgba_readback":{"started_qpc_100ns":null,"finished_qpc_100ns":null}})"},
      {"readback timing, started only",
       [](auto& w) {
         write_readback_timing_entry(w, "before_rgba_readback", {kMaxU64, std::nullopt});
       },
       R"({"before_rgba_readback":{"started_qpc_100ns":18446744073709551615,"finished_qpc_100ns":null}})"},
      {"pointer with system resources",
       [](auto& w) { write_pointer_entry(w, "pointer_before_rgba_readback", pointer()); },
       R"({"pointer_before_rgba_readback":)" + kPointer + "}"},
      {"dimensions", [](auto& w) { write_dimensions_entry(w, kMaxU32, 0); },
       R"({"dimensions":[4294967295,0]})"},
      {"payload range", [](auto& w) { write_payload_entry(w, kMaxU64, kMaxU32); },
       R"({"payload":{"offset":18446744073709551615,"len":4294967295}})"},
      {"identity", [](auto& w) { write_identity_entry(w, frame_identity()); },
       R"({"identity":)" + kIdentityJson + "}"},
      {"keyframe frame: type and png only",
       [](auto& w) { write_frame_entry(w, packet({FrameEncoding::Keyframe{"iVBORw0KGgo="}})); },
       R"({"frame":)" + kPacketHead + R"("encoding":{"type":"keyframe","png":"iVBORw0KGgo="}}})"},
      {"delta frame without tiles",
       [](auto& w) {
         write_frame_entry(w, packet({FrameEncoding::Delta{6, std::string(64, 'c'), {}}}));
       },
       R"({"frame":)" + kPacketHead +
           R"("encoding":{"type":"delta","base_revision":6,"base_sha256":")" +
           std::string(64, 'c') + R"(","tiles":[]}}})"},
      {"delta frame with tiles in order",
       [](auto& w) {
         write_frame_entry(
             w,
             packet({FrameEncoding::Delta{kMaxU64,
                                          std::string(64, 'c'),
                                          {{256, 0, 44, 256, "QUJD"}, {0, 256, 256, 4, "REVG"}}}}));
       },
       R"({"frame":)" + kPacketHead +
           R"("encoding":{"type":"delta","base_revision":18446744073709551615,"base_sha256":")" +
           std::string(64, 'c') +
           R"(","tiles":[{"x":256,"y":0,"width":44,"height":256,"png":"QUJD"},)"
           R"({"x":0,"y":256,"width":256,"height":4,"png":"REVG"}]}}})"},
      {"entries follow the caller's members",
       [](auto& w) {
         w.key("type");
         w.value_string("frame_header");
         write_identity_entry(w, frame_identity());
         write_native_window_observation_entry(w, {});
         write_payload_entry(w, 0, 1);
         write_dimensions_entry(w, 1, 2);
       },
       R"({"type":"frame_header","identity":)" + kIdentityJson +
           R"(,"native_window_observation":{"status":"unknown","reason":"not_transmitted"},)"
           R"("payload":{"offset":0,"len":1},"dimensions":[1,2]})"},
      {"keyframe payload header: type and payload only",
       [](auto& w) {
         json::write_member(w, "header", header({FramePayloadEncoding::Keyframe{{0, 70000}}}));
       },
       R"({"header":)" + kHeaderHead +
           R"("encoding":{"type":"keyframe","payload":{"offset":0,"len":70000}})" + kHeaderTail +
           "}"},
      {"delta payload header: ranges in the tiles",
       [](auto& w) {
         json::write_member(
             w, "header",
             header({FramePayloadEncoding::Delta{
                 6,
                 std::string(64, 'c'),
                 {{0, 0, 256, 256, {0, 69000}}, {256, 0, 44, 256, {69000, 1000}}}}}));
       },
       R"({"header":)" + kHeaderHead +
           R"("encoding":{"type":"delta","base_revision":6,"base_sha256":")" +
           std::string(64, 'c') +
           R"(","tiles":[{"x":0,"y":0,"width":256,"height":256,"payload":{"offset":0,"len":69000}},)"
           R"({"x":256,"y":0,"width":44,"height":256,"payload":{"offset":69000,"len":1000}}]})" +
           kHeaderTail + "}"},
  };
}

TEST(FrameMetadataJson, EntriesAreWrittenExactly) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string text = object_of(c.write);
    EXPECT_EQ(text, c.expected);
    // An independent parser takes every text as one JSON object.
    EXPECT_TRUE(nlohmann::json::accept(text));
  }
}

TEST(FrameMetadataJson, CursorResourceNamesAreTheModelsNames) {
  for (auto r : {CursorResource::IdcArrow, CursorResource::IdcIbeam, CursorResource::IdcHand})
    EXPECT_EQ(json::write(r), "\"" + std::string(cursor_resource_name(r)) + "\"");
}

std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Real packets and headers: the frame object carries the PNG texts and no payload, the header
// the ranges and no PNG text, and the ranges point at the very images the texts hold.
TEST(FrameMetadataJson, PacketAndHeaderOfRealFramesAgree) {
  constexpr std::uint32_t kW = 300, kH = 260;
  auto base_px = std::vector<std::uint8_t>(std::size_t{kW} * kH * 4, 255);
  auto next_px = base_px;
  next_px[(std::size_t{10} * kW + 280) * 4] = 0;     // one pixel in the tile at x 256, y 0
  next_px[(std::size_t{259} * kW + 0) * 4 + 1] = 7;  // one in the tile at x 0, y 256
  auto make = [&](std::vector<std::uint8_t> px, std::uint64_t revision,
                  const std::optional<RetainedFrame>& base) {
    FrameIdentity id{.tenant_id = "t",
                     .device_id = "d",
                     .session_id = "s",
                     .source_id = "src",
                     .revision = revision,
                     .client_clock_id = "c"};
    return FramePacket::lossless_with_retained_rgb(
        std::move(id), kW, kH, {}, std::make_shared<const base::Bytes>(px),
        {}, base, FrameLimits{}, false);
  };
  auto keyframe = make(base_px, 1, std::nullopt);
  ASSERT_TRUE(keyframe);
  auto delta =
      make(next_px, 2, RetainedFrame{keyframe->metadata, keyframe->rgba, keyframe->memory_charge});
  ASSERT_TRUE(delta);

  for (const FramePacket* p : {&*keyframe, &*delta}) {
    auto payload = FramePayloadHeader::from_packet(1, *p, 65536, FrameLimits{});
    ASSERT_TRUE(payload);
    const auto frame_json = nlohmann::ordered_json::parse(
        object_of([&](auto& w) { write_frame_entry(w, *p); }))["frame"];
    const auto header_json =
        nlohmann::ordered_json::parse(json::write(payload->header).value_or(""));
    const std::vector<std::string> frame_keys{
        "identity", "width", "height", "global_origin", "rgba_sha256", "native_window_observation",
        "encoding"};
    EXPECT_EQ(keys_of(frame_json), frame_keys);
    EXPECT_EQ(
        keys_of(header_json),
        (std::vector<std::string>{"sequence", "identity", "width", "height", "global_origin",
                                  "rgba_sha256", "native_window_observation", "encoding",
                                  "payload_len", "payload_sha256", "chunk_size", "chunk_count"}));
    EXPECT_EQ(frame_json["identity"], header_json["identity"]);
    EXPECT_EQ(header_json["payload_sha256"], rgba_sha256(payload->bytes));

    const auto& fe = frame_json["encoding"];
    const auto& he = header_json["encoding"];
    // Each image's text in the frame object against its range in the header.
    auto check_image = [&](const nlohmann::ordered_json& with_png,
                           const nlohmann::ordered_json& with_range) {
      auto png = base::base64::decode_standard(with_png["png"].get<std::string>());
      ASSERT_TRUE(png);
      const auto offset = with_range["payload"]["offset"].get<std::uint64_t>();
      const auto len = with_range["payload"]["len"].get<std::uint32_t>();
      ASSERT_LE(offset + len, payload->bytes.size());
      EXPECT_EQ(std::vector<std::uint8_t>(payload->bytes.begin() + offset,
                                          payload->bytes.begin() + offset + len),
                *png);
    };
    if (p == &*keyframe) {
      EXPECT_EQ(keys_of(fe), (std::vector<std::string>{"type", "png"}));
      EXPECT_EQ(keys_of(he), (std::vector<std::string>{"type", "payload"}));
      check_image(fe, he);
    } else {
      const std::vector<std::string> delta_keys{"type", "base_revision", "base_sha256", "tiles"};
      EXPECT_EQ(keys_of(fe), delta_keys);
      EXPECT_EQ(keys_of(he), delta_keys);
      EXPECT_EQ(fe["base_revision"], 1);
      EXPECT_EQ(fe["base_sha256"], keyframe->rgba_sha256);
      ASSERT_EQ(fe["tiles"].size(), 2u);
      ASSERT_EQ(he["tiles"].size(), 2u);
      for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(keys_of(fe["tiles"][i]),
                  (std::vector<std::string>{"x", "y", "width", "height", "png"}));
        EXPECT_EQ(keys_of(he["tiles"][i]),
                  (std::vector<std::string>{"x", "y", "width", "height", "payload"}));
        check_image(fe["tiles"][i], he["tiles"][i]);
      }
      EXPECT_EQ(he["tiles"][1]["x"], 0);
      EXPECT_EQ(he["tiles"][1]["y"], 256);
      EXPECT_EQ(he["tiles"][1]["height"], 4);
    }
  }
}

}  // namespace
}  // namespace kesu::device_link::protocol
