// Turning a capture into a frame packet, and keeping recent frames' pixels.
//
// build_frame_packet checks that a capture carries everything a frame needs (its stamp: the
// window observation with the stream's source key, the capture-clock time and the discard count;
// a revision; a wall-clock time; pixels), carries the observation over into the frame's form,
// checks it against the frame and encodes the frame lossless: a PNG keyframe, or the changed
// tiles against a retained base. CPU-heavy: run it on the blocking pool.
//
//   auto packet = build_frame_packet(capture, identity, pending_base, rgb_frames);
//   if (!packet) return end(packet.error());   // "capture_stamp_missing", ...
//   "frame_encode_failed" retain_frame(*store, retained_of(*packet));
//
// The capture's pixels are never copied on the way: the encoder, the packet and the retained
// frames hold the capture's own buffer.
//
// RetainedFrameStore keeps recent frames of one capture source, oldest first, within 256 MiB of
// RGBA; direct mode reads them and pins the revisions it still needs.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "device-link/device_link.h"
#include "device-link/frames/frame.h"
#include "ui/capture/capture_types.h"

namespace kesu::device_agent::frames {

namespace frame = device_link::frame;
namespace capture_types = ui::capture_types;

// The agent's frame limits: 64 MiB of RGBA, 48 MiB of payload, 1,024 tiles, 8,192 pixels wide
// and high.
inline constexpr frame::FrameLimits kFrameLimits{};

// Texts of the observation that have a 256-byte limit are cut there (at a character boundary).
inline constexpr std::size_t kObservationReasonLimit = 256;

// The frame form of a capture's window observation: its facts as a known observation (the
// foreground rectangle when the occlusion is known, else the reason it is not), or its reason
// as an unknown one.
[[nodiscard]] frame::NativeWindowObservation frame_observation(
    const capture_types::WindowObservation& observation);

// The packet of a capture, or the first failing check: "capture_stamp_missing",
// "capture_revision_missing", "capture_time_missing", "capture_unavailable",
// "native_sampling_frame_mismatch", "frame_encode_failed". A base that cannot serve as delta
// base is no failure: the frame becomes a keyframe.
[[nodiscard]] std::expected<frame::FramePacket, std::string> build_frame_packet(
    capture_types::CurrentPrimaryScreenCapture capture,
    const device_link::SessionIdentity& identity, const std::optional<frame::RetainedFrame>& base,
    bool rgb_frames);

// What a packet leaves behind for the next delta and for the store.
[[nodiscard]] inline frame::RetainedFrame retained_of(const frame::FramePacket& packet) {
  return {packet.metadata, packet.rgba, packet.memory_charge};
}

struct RetainedFrameStore {
  static constexpr std::uint64_t kCapBytes = 268'435'456;

  std::mutex mutex;
  std::optional<std::string> source_key;
  std::deque<frame::RetainedFrame> frames;  // ascending revisions
  std::set<std::uint64_t> pinned;           // revisions direct mode still needs
  std::uint64_t total_bytes = 0;            // RGBA bytes of `frames`
};

// Keeps the frame unless its revision is not above the newest one kept; a frame of another
// source empties the store first. Then trims to the cap: unpinned frames from the oldest end
// (never the newest), then, when only pinned ones are left, the oldest regardless, keeping at
// least one frame.
void retain_frame(RetainedFrameStore& store, frame::RetainedFrame retained);
// The trim alone, with the store's lock held by the caller.
void trim_retained_frames_locked(RetainedFrameStore& store);

}  // namespace kesu::device_agent::frames
