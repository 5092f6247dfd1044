#include "device-link/protocol/frame_metadata.h"

namespace kesu::device_link::protocol {

namespace json = base::json;

namespace {

// Room for a frame object: its PNG texts, which make up nearly all of it, plus the members
// around them (an observation with long titles may still grow the buffer once more).
std::size_t frame_object_bound(const frame::FramePacket& packet) {
  constexpr std::size_t kAroundTexts = 16 * 1024;
  constexpr std::size_t kPerTile = 96;  // {"x":..,"y":..,"width":..,"height":..,"png":""},
  if (const auto* key = std::get_if<frame::FrameEncoding::Keyframe>(&packet.encoding.value))
    return key->png.size() + kAroundTexts;
  std::size_t bound = kAroundTexts;
  for (const auto& tile : std::get<frame::FrameEncoding::Delta>(packet.encoding.value).tiles)
    bound += tile.png.size() + kPerTile;
  return bound;
}

}  // namespace

void write_frame_entry(json::Writer& w, const frame::FramePacket& packet) {
  // A keyframe's text can be megabytes: set the room aside once instead of copying the text on
  // every doubling of the buffer.
  w.reserve(w.size() + frame_object_bound(packet));
  json::write_member(w, "frame", packet);
}

void write_identity_entry(json::Writer& w, const frame::FrameIdentity& identity) {
  json::write_member(w, "identity", identity);
}

void write_native_window_observation_entry(json::Writer& w,
                                           const frame::NativeWindowObservation& observation) {
  json::write_member(w, "native_window_observation", observation);
}

void write_dimensions_entry(json::Writer& w, std::uint32_t width, std::uint32_t height) {
  json::write_member(w, "dimensions", frame::Dimensions{width, height});
}

void write_payload_entry(json::Writer& w, std::uint64_t offset, std::uint32_t len) {
  json::write_member(w, "payload", frame::PayloadRange{offset, len});
}

void write_window_entry(json::Writer& w, std::string_view key,
                        const frame::ObservedWindow& window) {
  json::write_member(w, key, window);
}

void write_focus_entry(json::Writer& w, const frame::FocusObservation& focus) {
  json::write_member(w, "focus", focus);
}

void write_readback_timing_entry(json::Writer& w, std::string_view key,
                                 const frame::ReadbackTiming& timing) {
  json::write_member(w, key, timing);
}

void write_pointer_entry(json::Writer& w, std::string_view key,
                         const frame::PointerObservation& pointer) {
  json::write_member(w, key, pointer);
}

}  // namespace kesu::device_link::protocol
