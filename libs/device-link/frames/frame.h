// The frame path of the device link: a captured frame's identity and window observation, their
// checks, and the packet and payload header that carry the frame to the service.
//
//   auto packet = FramePacket::lossless_with_retained_rgb(identity, w, h, origin, rgba,
//   observation,
//                                                         retained, FrameLimits{}, opaque_rgb);
//   if (!packet) return reason_for(packet.error());   // a LinkError kind, never sent
//   auto payload = FramePayloadHeader::from_packet(sequence, *packet, 65536, FrameLimits{});
//   // payload->header goes first, then payload->bytes cut into header.chunk_count chunks.
//
// A packet is a keyframe (the whole frame as one PNG) or a delta (the 256 x 256 tiles that changed
// against a frame the service already holds). Pixels are shared, never copied into a packet; once
// the service accepts a frame, keep RetainedFrame{packet.metadata, packet.rgba,
// packet.memory_charge} as the base of the next ones.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "device-link/frames/frame_memory.h"

namespace kesu::device_link::frame {

// The error kinds of the frame checks. The caller turns a kind into its own reason code.
enum class LinkError {
  InvalidIdentity,
  TooLong,
  ObservationMismatch,
  OutOfBounds,
  EncodingFailed,
  Inconsistent,
};
// "InvalidIdentity", "TooLong", ...
[[nodiscard]] std::string_view link_error_name(LinkError error) noexcept;

struct GlobalPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const GlobalPoint&) const = default;
};

// x, y, width, height in the frame's global pixels.
struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const Rect&) const = default;
};

struct Dimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Dimensions&) const = default;
};

struct FrameIdentity {
  std::string tenant_id;
  std::string device_id;
  std::string session_id;
  std::string source_id;  // 1 to 128 bytes, any characters
  std::uint64_t revision = 0;
  std::string client_clock_id;
  std::uint64_t captured_at_unix_ms = 0;
  std::uint64_t system_relative_100ns = 0;
  std::uint64_t capture_discard_count = 0;
  bool operator==(const FrameIdentity&) const = default;
};

// A fact the capture layer may fail to determine: known with a value, or unknown with a reason.
template <class V>
struct ObservedFact {
  struct Known {
    V value;
    bool operator==(const Known&) const = default;
  };
  struct Unknown {
    std::string reason;  // at most 256 bytes
    bool operator==(const Unknown&) const = default;
  };
  std::variant<Known, Unknown> value;
  bool operator==(const ObservedFact&) const = default;
};

struct ObservedWindow {
  std::uint64_t hwnd = 0;
  std::uint32_t process_id = 0;
  std::string class_name;  // at most 1024 bytes
  std::string title;       // at most 2048 bytes
  std::optional<Rect> rect;
  bool visible = false;
  bool minimized = false;
  bool operator==(const ObservedWindow&) const = default;
};

struct FocusObservation {
  struct None {
    bool operator==(const None&) const = default;
  };
  struct Focused {
    ObservedWindow control;
    std::optional<Rect> caret_rect;
    bool operator==(const Focused&) const = default;
  };
  struct Unknown {
    std::string reason;  // at most 256 bytes
    bool operator==(const Unknown&) const = default;
  };
  std::variant<None, Focused, Unknown> value;
  bool operator==(const FocusObservation&) const = default;
};

struct WindowFacts {
  ObservedWindow foreground;
  FocusObservation focus;
  std::optional<Rect> foreground_rect;
  std::optional<std::string> occlusion_unknown_reason;  // at most 256 bytes
  bool operator==(const WindowFacts&) const = default;
};

struct ReadbackTiming {
  std::optional<std::uint64_t> started_qpc_100ns;
  std::optional<std::uint64_t> finished_qpc_100ns;
  bool operator==(const ReadbackTiming&) const = default;
};

enum class CursorResource { IdcArrow, IdcIbeam, IdcHand };
// "IDC_ARROW", "IDC_IBEAM", "IDC_HAND"
[[nodiscard]] std::string_view cursor_resource_name(CursorResource resource) noexcept;

struct SystemResourceMatch {
  CursorResource resource = CursorResource::IdcArrow;
  ObservedFact<bool> matched;
  bool operator==(const SystemResourceMatch&) const = default;
};

struct CursorObservation {
  std::uint32_t flags = 0;
  std::vector<SystemResourceMatch> system_resources;
  bool operator==(const CursorObservation&) const = default;
};

struct PointerObservation {
  ObservedFact<GlobalPoint> physical_position_global_xy;
  ObservedFact<CursorObservation> cursor;
  bool operator==(const PointerObservation&) const = default;
};

struct ObservationSampling {
  std::string source_id;        // at most 128 bytes
  std::string client_clock_id;  // at most 128 bytes
  std::uint64_t frame_system_relative_100ns = 0;
  Dimensions dimensions;
  GlobalPoint global_origin;
  ReadbackTiming before_rgba_readback;
  ReadbackTiming after_rgba_readback;
  std::optional<bool> foreground_layout_agreement;
  std::optional<bool> native_focus_identity_agreement;
  PointerObservation pointer_before_rgba_readback;
  PointerObservation pointer_after_rgba_readback;
  bool operator==(const ObservationSampling&) const = default;
};

// What the capture layer saw around a frame's RGBA readback. The default is unknown with the
// reason "not_transmitted".
struct NativeWindowObservation {
  struct Known {
    WindowFacts facts;
    bool operator==(const Known&) const = default;
  };
  struct Unknown {
    std::string reason;  // at most 256 bytes
    bool operator==(const Unknown&) const = default;
  };
  struct Sampled {
    ObservedFact<WindowFacts> facts;
    ObservationSampling sampling;
    bool operator==(const Sampled&) const = default;
  };
  std::variant<Known, Unknown, Sampled> value{Unknown{"not_transmitted"}};
  bool operator==(const NativeWindowObservation&) const = default;
};

// InvalidIdentity unless the session part is a valid SessionIdentity and source_id has 1 to 128
// bytes of UTF-8 (the frame's JSON carries it as a string).
[[nodiscard]] std::expected<void, LinkError> validate_frame_identity(const FrameIdentity& identity);

// TooLong when a text is over its limit or not UTF-8 (checked first: no JSON text could carry
// it), else ObservationMismatch when a sampled observation disagrees with the frame it travels
// with. Known and unknown observations only have their texts checked.
[[nodiscard]] std::expected<void, LinkError> validate_native_window_observation(
    const NativeWindowObservation& observation, const FrameIdentity& identity, std::uint32_t width,
    std::uint32_t height, GlobalPoint global_origin);

// SHA-256 of bytes as 64 lower-case hexadecimal characters; EncodingFailed when the digest
// cannot be computed.
[[nodiscard]] std::expected<std::string, LinkError> rgba_sha256(
    std::span<const std::uint8_t> bytes);

// The image as a PNG (zlib level 6, adaptive filters) in padded standard Base64. With opaque_rgb
// an image whose alpha bytes are all 255 is stored as RGB; otherwise it stays RGBA.
[[nodiscard]] std::expected<std::string, LinkError> frame_png_base64(
    std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height, bool opaque_rgb);

// The frame's pixels: width x height x 4 bytes (R, G, B, A), rows top to bottom. Shared by the
// capture that read them, the packet, the retained base and whoever else holds the frame.
using SharedRgba = std::shared_ptr<const base::Bytes>;

struct FrameLimits {
  // The values the device agent uses.
  std::uint64_t max_rgba_bytes = 64ull << 20;
  std::uint64_t max_payload_bytes = 48ull << 20;
  std::uint64_t max_tiles = 1024;
  std::uint32_t max_width = 8192;
  std::uint32_t max_height = 8192;
};

inline constexpr std::uint32_t kTileSize = 256;

struct TileRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const TileRect&) const = default;
};

// The 256 x 256 tiles (the last column and row narrower) in which next differs from base, in
// visiting order (rows of tiles from the top, each from the left). Empty when the result would be
// a keyframe anyway: more than max_tiles changed tiles, or changed tiles holding more than half
// of the bytes; the scan stops as soon as that is certain. Both buffers hold width x height x 4
// bytes.
[[nodiscard]] std::optional<std::vector<TileRect>> changed_tiles(std::span<const std::uint8_t> next,
                                                                 std::span<const std::uint8_t> base,
                                                                 std::uint32_t width,
                                                                 std::uint32_t height,
                                                                 std::uint64_t max_tiles);

struct FrameTile {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string png;  // padded standard Base64
  bool operator==(const FrameTile&) const = default;
};

struct FrameEncoding {
  struct Keyframe {
    std::string png;  // the whole frame, padded standard Base64
    bool operator==(const Keyframe&) const = default;
  };
  struct Delta {
    std::uint64_t base_revision = 0;
    std::string base_sha256;
    std::vector<FrameTile> tiles;
    bool operator==(const Delta&) const = default;
  };
  std::variant<Keyframe, Delta> value;
  bool operator==(const FrameEncoding&) const = default;
};

// The checked facts of one frame, shared by its packet and later by the frame retained as a base.
struct ValidatedFrameMetadata {
  NativeWindowObservation native_window_observation;
  FrameIdentity identity;
  std::string rgba_sha256;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  GlobalPoint global_origin;
};

// What the caller keeps of a frame the service accepted.
struct RetainedFrame {
  std::shared_ptr<const ValidatedFrameMetadata> metadata;
  SharedRgba rgba;
  std::shared_ptr<const frame_memory::FrameMemoryCharge> memory_charge;
};

struct FramePacket {
  FrameIdentity identity;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  GlobalPoint global_origin;
  std::string rgba_sha256;
  NativeWindowObservation native_window_observation;
  FrameEncoding encoding;
  std::shared_ptr<const ValidatedFrameMetadata> metadata;
  SharedRgba rgba;
  std::shared_ptr<const frame_memory::FrameMemoryCharge> memory_charge;  // empty when built

  // Checks the frame and encodes it as a keyframe, or as a delta against base when base is the
  // same source, session, size and origin and at most half of the bytes changed.
  [[nodiscard]] static std::expected<FramePacket, LinkError> lossless_with_retained_rgb(
      FrameIdentity identity, std::uint32_t width, std::uint32_t height, GlobalPoint global_origin,
      SharedRgba rgba, NativeWindowObservation observation,
      const std::optional<RetainedFrame>& base, const FrameLimits& limits, bool opaque_rgb);
};

// Where one PNG image lies in a frame payload.
struct PayloadRange {
  std::uint64_t offset = 0;
  std::uint32_t len = 0;
  bool operator==(const PayloadRange&) const = default;
};

struct FramePayloadTile {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PayloadRange payload;
  bool operator==(const FramePayloadTile&) const = default;
};

struct FramePayloadEncoding {
  struct Keyframe {
    PayloadRange payload;
    bool operator==(const Keyframe&) const = default;
  };
  struct Delta {
    std::uint64_t base_revision = 0;
    std::string base_sha256;
    std::vector<FramePayloadTile> tiles;
    bool operator==(const Delta&) const = default;
  };
  std::variant<Keyframe, Delta> value;
  bool operator==(const FramePayloadEncoding&) const = default;
};

struct FramePayload;

// What the frames channel sends ahead of a frame's payload bytes.
struct FramePayloadHeader {
  std::uint64_t sequence = 0;
  FrameIdentity identity;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  GlobalPoint global_origin;
  std::string rgba_sha256;
  NativeWindowObservation native_window_observation;
  FramePayloadEncoding encoding;
  std::uint64_t payload_len = 0;
  std::string payload_sha256;
  std::uint32_t chunk_size = 0;
  std::uint32_t chunk_count = 0;

  // The header of packet and its payload: the decoded PNG images one after the other (a
  // keyframe's one image, or every tile's in tile order).
  [[nodiscard]] static std::expected<FramePayload, LinkError> from_packet(
      std::uint64_t sequence, const FramePacket& packet, std::uint64_t chunk_size,
      const FrameLimits& limits);

  // The rules of a valid header; from_packet runs them on every header it builds.
  [[nodiscard]] std::expected<void, LinkError> validate_inner(const FrameLimits& limits) const;
};

struct FramePayload {
  FramePayloadHeader header;
  std::vector<std::uint8_t> bytes;
};

}  // namespace kesu::device_link::frame
