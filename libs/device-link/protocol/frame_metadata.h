// JSON form of the frame path's records as the frames channel sends them: the frame object (a
// FramePacket with its PNG images inline), the frame identity, the native window observation
// with all its parts, the dimension pair, the payload range and the payload header. Writers only:
// the service is the only reader of these objects.
//
// Each entry writer appends one member (key, colon, value) to the object its caller has open in
// a json::Writer; the writer puts the comma in front when a member came before. The caller writes
// the braces and its own members:
//
//   base::json::Writer w;
//   w.begin_object();
//   w.key("type");
//   w.value_string("frame");
//   protocol::write_frame_entry(w, packet);  // ,"frame":{"identity":{...},...,"encoding":{...}}
//   w.end_object();
//   send(w.view());
//
// Everything goes straight into the writer's buffer in one pass, a keyframe's Base64 text
// included; no intermediate document is built. Keys come in a fixed order, every key is always
// written, and an absent optional value is written as null. The writers check nothing: the
// frame checks have run before a packet or a payload header exists.
//
// Including this header also describes the records to the record library, so a whole record can
// be written with base::json::write, e.g. base::json::write(header) gives the payload header
// object {"sequence":...,"identity":{...},...,"chunk_count":...}. The descriptions are declared in
// the frame module's namespace only so that the library finds them by argument lookup.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/json/record.h"
#include "device-link/frames/frame.h"

namespace kesu::device_link::protocol {

// "frame": the frame object of a packet, its images as padded standard Base64 "png" texts.
void write_frame_entry(base::json::Writer& w, const frame::FramePacket& packet);
// "identity": the frame identity of a packet or a payload header.
void write_identity_entry(base::json::Writer& w, const frame::FrameIdentity& identity);
// "native_window_observation"; the default observation is {"status":"unknown","reason":"not_transmitted"}.
void write_native_window_observation_entry(base::json::Writer& w,
                                           const frame::NativeWindowObservation& observation);
// "dimensions": [width,height].
void write_dimensions_entry(base::json::Writer& w, std::uint32_t width, std::uint32_t height);
// "payload": {"offset":...,"len":...}.
void write_payload_entry(base::json::Writer& w, std::uint64_t offset, std::uint32_t len);
// The caller's key ("foreground" or "control"): an observed window.
void write_window_entry(base::json::Writer& w, std::string_view key, const frame::ObservedWindow& window);
// "focus": {"status":"none"}, a focused control with its caret, or unknown with a reason.
void write_focus_entry(base::json::Writer& w, const frame::FocusObservation& focus);
// The caller's key ("before_rgba_readback" or "after_rgba_readback").
void write_readback_timing_entry(base::json::Writer& w, std::string_view key,
                                 const frame::ReadbackTiming& timing);
// The caller's key ("pointer_before_rgba_readback" or "pointer_after_rgba_readback").
void write_pointer_entry(base::json::Writer& w, std::string_view key, const frame::PointerObservation& pointer);

// A record whose enumeration is held in a member `value` (a std::variant of structs) rather than
// being the variant itself, described by `json_held_tagged`: written like a tagged variant, the
// tag member first, then the members of the alternative (none for an empty struct).
template <class H, std::size_t N>
struct HeldTagged {
  std::string_view tag;
  std::array<std::string_view, N> names;
};
template <class H>
concept DescribedHeldTagged = requires { json_held_tagged(base::json::For<H>{}); };

}  // namespace kesu::device_link::protocol

// Shapes the record library has no description for: fixed arrays of a struct's members, the
// ObservedFact template, the held enumerations and the observation whose facts stand inline.
namespace kesu::base::json {

// [x,y]
template <>
struct Codec<device_link::frame::GlobalPoint> {
  static constexpr bool has_secret = false;
  static void write(Writer& w, const device_link::frame::GlobalPoint& p) {
    w.begin_array();
    w.value_i64(p.x);
    w.value_i64(p.y);
    w.end_array();
  }
};

// [x,y,width,height]
template <>
struct Codec<device_link::frame::Rect> {
  static constexpr bool has_secret = false;
  static void write(Writer& w, const device_link::frame::Rect& r) {
    w.begin_array();
    w.value_i64(r.x);
    w.value_i64(r.y);
    w.value_i64(r.width);
    w.value_i64(r.height);
    w.end_array();
  }
};

// [width,height]
template <>
struct Codec<device_link::frame::Dimensions> {
  static constexpr bool has_secret = false;
  static void write(Writer& w, const device_link::frame::Dimensions& d) {
    w.begin_array();
    w.value_u64(d.width);
    w.value_u64(d.height);
    w.end_array();
  }
};

// {"status":"known","value":V} or {"status":"unknown","reason":R}
template <class V>
struct Codec<device_link::frame::ObservedFact<V>> {
  using Fact = device_link::frame::ObservedFact<V>;
  static constexpr bool has_secret = false;
  static void write(Writer& w, const Fact& fact) {
    w.begin_object();
    w.key("status");
    if (const auto* known = std::get_if<typename Fact::Known>(&fact.value)) {
      w.value_string("known");
      write_member(w, "value", known->value);
    } else {
      w.value_string("unknown");
      write_member(w, "reason", std::get<typename Fact::Unknown>(fact.value).reason);
    }
    w.end_object();
  }
};

template <device_link::protocol::DescribedHeldTagged H>
struct Codec<H> {
  static constexpr auto desc = json_held_tagged(For<H>{});
  using Variant = decltype(H::value);
  static_assert(std::variant_size_v<Variant> == desc.names.size(), "one name per alternative, in order");
  static constexpr bool has_secret = false;
  static void write(Writer& w, const H& held) {
    std::visit(
        [&]<class A>(const A& alternative) {
          w.begin_object();
          w.key(desc.tag);
          w.value_string(desc.names[held.value.index()]);
          if constexpr (!std::is_empty_v<A>) Codec<A>::write_members(w, alternative);
          w.end_object();
        },
        held.value);
  }
};

}  // namespace kesu::base::json

namespace kesu::device_link::frame {

constexpr auto json_record(base::json::For<FrameIdentity>) {
  namespace json = base::json;
  using R = FrameIdentity;
  return json::record<R>("FrameIdentity", json::field("tenant_id", &R::tenant_id),
                         json::field("device_id", &R::device_id), json::field("session_id", &R::session_id),
                         json::field("source_id", &R::source_id), json::field("revision", &R::revision),
                         json::field("client_clock_id", &R::client_clock_id),
                         json::field("captured_at_unix_ms", &R::captured_at_unix_ms),
                         json::field("system_relative_100ns", &R::system_relative_100ns),
                         json::field("capture_discard_count", &R::capture_discard_count));
}

constexpr auto json_record(base::json::For<ObservedWindow>) {
  namespace json = base::json;
  using R = ObservedWindow;
  return json::record<R>("ObservedWindow", json::field("hwnd", &R::hwnd),
                         json::field("process_id", &R::process_id), json::field("class_name", &R::class_name),
                         json::field("title", &R::title), json::field("rect", &R::rect),
                         json::field("visible", &R::visible), json::field("minimized", &R::minimized))
      .none_as_null();
}

constexpr auto json_record(base::json::For<FocusObservation::Focused>) {
  namespace json = base::json;
  using R = FocusObservation::Focused;
  return json::record<R>("FocusObservation::Focused", json::field("control", &R::control),
                         json::field("caret_rect", &R::caret_rect))
      .none_as_null()
      .struct_variant();
}
constexpr auto json_record(base::json::For<FocusObservation::Unknown>) {
  namespace json = base::json;
  using R = FocusObservation::Unknown;
  return json::record<R>("FocusObservation::Unknown", json::field("reason", &R::reason)).struct_variant();
}
constexpr auto json_held_tagged(base::json::For<FocusObservation>) {
  return protocol::HeldTagged<FocusObservation, 3>{"status", {"none", "focused", "unknown"}};
}

constexpr auto json_record(base::json::For<WindowFacts>) {
  namespace json = base::json;
  using R = WindowFacts;
  return json::record<R>("WindowFacts", json::field("foreground", &R::foreground),
                         json::field("focus", &R::focus), json::field("foreground_rect", &R::foreground_rect),
                         json::field("occlusion_unknown_reason", &R::occlusion_unknown_reason))
      .none_as_null();
}

constexpr auto json_record(base::json::For<ReadbackTiming>) {
  namespace json = base::json;
  using R = ReadbackTiming;
  return json::record<R>("ReadbackTiming", json::field("started_qpc_100ns", &R::started_qpc_100ns),
                         json::field("finished_qpc_100ns", &R::finished_qpc_100ns))
      .none_as_null();
}

constexpr auto json_enum(base::json::For<CursorResource>) {
  return base::json::enumeration<CursorResource>("CursorResource", {"IDC_ARROW", "IDC_IBEAM", "IDC_HAND"});
}

constexpr auto json_record(base::json::For<SystemResourceMatch>) {
  namespace json = base::json;
  using R = SystemResourceMatch;
  return json::record<R>("SystemResourceMatch", json::field("resource", &R::resource),
                         json::field("matched", &R::matched));
}

constexpr auto json_record(base::json::For<CursorObservation>) {
  namespace json = base::json;
  using R = CursorObservation;
  return json::record<R>("CursorObservation", json::field("flags", &R::flags),
                         json::field("system_resources", &R::system_resources));
}

constexpr auto json_record(base::json::For<PointerObservation>) {
  namespace json = base::json;
  using R = PointerObservation;
  return json::record<R>("PointerObservation",
                         json::field("physical_position_global_xy", &R::physical_position_global_xy),
                         json::field("cursor", &R::cursor));
}

constexpr auto json_record(base::json::For<ObservationSampling>) {
  namespace json = base::json;
  using R = ObservationSampling;
  return json::record<R>(
             "ObservationSampling", json::field("source_id", &R::source_id),
             json::field("client_clock_id", &R::client_clock_id),
             json::field("frame_system_relative_100ns", &R::frame_system_relative_100ns),
             json::field("dimensions", &R::dimensions), json::field("global_origin", &R::global_origin),
             json::field("before_rgba_readback", &R::before_rgba_readback),
             json::field("after_rgba_readback", &R::after_rgba_readback),
             json::field("foreground_layout_agreement", &R::foreground_layout_agreement),
             json::field("native_focus_identity_agreement", &R::native_focus_identity_agreement),
             json::field("pointer_before_rgba_readback", &R::pointer_before_rgba_readback),
             json::field("pointer_after_rgba_readback", &R::pointer_after_rgba_readback))
      .none_as_null();
}

constexpr auto json_record(base::json::For<NativeWindowObservation::Unknown>) {
  namespace json = base::json;
  using R = NativeWindowObservation::Unknown;
  return json::record<R>("NativeWindowObservation::Unknown", json::field("reason", &R::reason))
      .struct_variant();
}
constexpr auto json_record(base::json::For<NativeWindowObservation::Sampled>) {
  namespace json = base::json;
  using R = NativeWindowObservation::Sampled;
  return json::record<R>("NativeWindowObservation::Sampled", json::field("facts", &R::facts),
                         json::field("sampling", &R::sampling))
      .struct_variant();
}
constexpr auto json_held_tagged(base::json::For<NativeWindowObservation>) {
  return protocol::HeldTagged<NativeWindowObservation, 3>{"status", {"known", "unknown", "sampled"}};
}

constexpr auto json_record(base::json::For<FrameTile>) {
  namespace json = base::json;
  using R = FrameTile;
  return json::record<R>("FrameTile", json::field("x", &R::x), json::field("y", &R::y),
                         json::field("width", &R::width), json::field("height", &R::height),
                         json::field("png", &R::png));
}
constexpr auto json_record(base::json::For<FrameEncoding::Keyframe>) {
  namespace json = base::json;
  using R = FrameEncoding::Keyframe;
  return json::record<R>("FrameEncoding::Keyframe", json::field("png", &R::png)).struct_variant();
}
constexpr auto json_record(base::json::For<FrameEncoding::Delta>) {
  namespace json = base::json;
  using R = FrameEncoding::Delta;
  return json::record<R>("FrameEncoding::Delta", json::field("base_revision", &R::base_revision),
                         json::field("base_sha256", &R::base_sha256), json::field("tiles", &R::tiles))
      .struct_variant();
}
constexpr auto json_held_tagged(base::json::For<FrameEncoding>) {
  return protocol::HeldTagged<FrameEncoding, 2>{"type", {"keyframe", "delta"}};
}

// The first seven members of a packet; the shared pixels, metadata and charge are not sent.
constexpr auto json_record(base::json::For<FramePacket>) {
  namespace json = base::json;
  using R = FramePacket;
  return json::record<R>("FramePacket", json::field("identity", &R::identity), json::field("width", &R::width),
                         json::field("height", &R::height), json::field("global_origin", &R::global_origin),
                         json::field("rgba_sha256", &R::rgba_sha256),
                         json::field("native_window_observation", &R::native_window_observation),
                         json::field("encoding", &R::encoding));
}

constexpr auto json_record(base::json::For<PayloadRange>) {
  namespace json = base::json;
  using R = PayloadRange;
  return json::record<R>("PayloadRange", json::field("offset", &R::offset), json::field("len", &R::len));
}
constexpr auto json_record(base::json::For<FramePayloadTile>) {
  namespace json = base::json;
  using R = FramePayloadTile;
  return json::record<R>("FramePayloadTile", json::field("x", &R::x), json::field("y", &R::y),
                         json::field("width", &R::width), json::field("height", &R::height),
                         json::field("payload", &R::payload));
}
constexpr auto json_record(base::json::For<FramePayloadEncoding::Keyframe>) {
  namespace json = base::json;
  using R = FramePayloadEncoding::Keyframe;
  return json::record<R>("FramePayloadEncoding::Keyframe", json::field("payload", &R::payload)).struct_variant();
}
constexpr auto json_record(base::json::For<FramePayloadEncoding::Delta>) {
  namespace json = base::json;
  using R = FramePayloadEncoding::Delta;
  return json::record<R>("FramePayloadEncoding::Delta", json::field("base_revision", &R::base_revision),
                         json::field("base_sha256", &R::base_sha256), json::field("tiles", &R::tiles))
      .struct_variant();
}
constexpr auto json_held_tagged(base::json::For<FramePayloadEncoding>) {
  return protocol::HeldTagged<FramePayloadEncoding, 2>{"type", {"keyframe", "delta"}};
}

constexpr auto json_record(base::json::For<FramePayloadHeader>) {
  namespace json = base::json;
  using R = FramePayloadHeader;
  return json::record<R>("FramePayloadHeader", json::field("sequence", &R::sequence),
                         json::field("identity", &R::identity), json::field("width", &R::width),
                         json::field("height", &R::height), json::field("global_origin", &R::global_origin),
                         json::field("rgba_sha256", &R::rgba_sha256),
                         json::field("native_window_observation", &R::native_window_observation),
                         json::field("encoding", &R::encoding), json::field("payload_len", &R::payload_len),
                         json::field("payload_sha256", &R::payload_sha256),
                         json::field("chunk_size", &R::chunk_size), json::field("chunk_count", &R::chunk_count));
}

}  // namespace kesu::device_link::frame

// A known observation writes the four members of its window facts beside its "status" (after
// the descriptions: this one is no template and needs them complete).
template <>
struct kesu::base::json::Codec<kesu::device_link::frame::NativeWindowObservation::Known> {
  static constexpr bool has_secret = false;
  static void write_members(Writer& w, const kesu::device_link::frame::NativeWindowObservation::Known& known) {
    Codec<kesu::device_link::frame::WindowFacts>::write_members(w, known.facts);
  }
};
