// Frames-channel messages from the service and the direct images of direct mode.
//
// The service answers the agent's frames and capture-unavailable notices with one
// FrameServerMessage each (internally tagged by "type"). A list of DirectImage arrives inside the
// relay's "direct_open" message (relay_messages.h): each names a region of a frame the agent
// still holds, the size to scale it to and the digest of the PNG the rebuild must produce.
//
//   auto message = protocol::FrameServerMessage::deserialize(text);
//   auto images = protocol::read_direct_images(content, images_node);  // from a parsed message
//
// There is no writer of these records in the agent; json::write gives their compact form with
// every member (absent optionals as null) for inspection tools.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record.h"
#include "device-link/frames/native_image.h"

namespace kesu::device_link::native_image {

// Written as its name. From a parsed message (the images of "direct_open") it is also read by
// position (0 or 1; any other number is an invalid value) and as a one-member object
// {"rgba_triangle":null} or {"rgba_triangle":{}};
// read_native_image_encoding takes the plain string alone.
constexpr auto json_enum(kesu::base::json::For<NativeImageEncoding>) {
  return kesu::base::json::enumeration<NativeImageEncoding>(
             "NativeImageEncoding", {"rgba_triangle", "opaque_rgb_catmull_rom"})
      .accept_index()
      .other_numbers_invalid();
}

}  // namespace kesu::device_link::native_image

namespace kesu::device_link::protocol {

namespace json = kesu::base::json;
using native_image::NativeImageEncoding;

// The first kind of FrameServerMessage, declared before it: a variant's first alternative with
// member initialisers must be complete for the variant to be default-constructible.
struct FrameServerMessageCaptureUnavailableAccepted {
  std::uint64_t observed_100ns = 0;
  bool operator==(const FrameServerMessageCaptureUnavailableAccepted&) const = default;
};

struct FrameServerMessage {
  // Acknowledges the capture-unavailable notice observed at this capture-clock time.
  using CaptureUnavailableAccepted = FrameServerMessageCaptureUnavailableAccepted;
  // Acknowledges a frame.
  struct Accepted {
    std::string source_id;
    std::uint64_t revision = 0;
    std::string rgba_sha256;  // as sent; compared as text
    bool operator==(const Accepted&) const = default;
  };
  // Asks for a keyframe; other members beside "type" are ignored.
  struct KeyframeRequired {
    bool operator==(const KeyframeRequired&) const = default;
  };
  // The service lacks capacity; `code` is a snake_case reason code.
  struct CapacityRefused {
    std::string code;
    std::string message;
    bool operator==(const CapacityRefused&) const = default;
  };

  using Kind =
      std::variant<CaptureUnavailableAccepted, Accepted, KeyframeRequired, CapacityRefused>;
  Kind kind;

  bool operator==(const FrameServerMessage&) const = default;

  [[nodiscard]] static std::expected<FrameServerMessage, json::Error> deserialize(
      std::string_view text);

  // The fields of one variant, read once the tag has chosen it: `node` of `content` holds the
  // members other than "type" (an object, or an array of the field values in order).
  [[nodiscard]] static std::expected<CaptureUnavailableAccepted, json::Error>
  deserialize_capture_unavailable_accepted(const json::Content& content, std::uint32_t node);
  [[nodiscard]] static std::expected<Accepted, json::Error> deserialize_accepted(
      const json::Content& content, std::uint32_t node);
  [[nodiscard]] static std::expected<CapacityRefused, json::Error> deserialize_capacity_refused(
      const json::Content& content, std::uint32_t node);
};

constexpr auto json_tagged(json::For<FrameServerMessage::Kind>) {
  return json::tagged<FrameServerMessage::Kind>(
      "FrameServerMessage", "type",
      {"capture_unavailable_accepted", "accepted", "keyframe_required", "capacity_refused"});
}
constexpr auto json_record(json::For<FrameServerMessage::CaptureUnavailableAccepted>) {
  using T = FrameServerMessage::CaptureUnavailableAccepted;
  return json::record<T>("FrameServerMessage::CaptureUnavailableAccepted",
                         json::field("observed_100ns", &T::observed_100ns))
      .struct_variant();
}
constexpr auto json_record(json::For<FrameServerMessage::Accepted>) {
  using T = FrameServerMessage::Accepted;
  return json::record<T>("FrameServerMessage::Accepted", json::field("source_id", &T::source_id),
                         json::field("revision", &T::revision),
                         json::field("rgba_sha256", &T::rgba_sha256))
      .struct_variant();
}
constexpr auto json_record(json::For<FrameServerMessage::CapacityRefused>) {
  using T = FrameServerMessage::CapacityRefused;
  return json::record<T>("FrameServerMessage::CapacityRefused", json::field("code", &T::code),
                         json::field("message", &T::message))
      .struct_variant();
}

// One image that direct mode rebuilds from a held frame.
struct DirectImage {
  std::uint32_t index = 0;                       // must equal its position in the list
  std::uint64_t revision = 0;                    // the held frame to cut from
  std::optional<std::string> frame_rgba_sha256;  // none: no check of the held frame's digest
  std::array<std::int64_t, 4> rect{};            // x, y, width, height in global pixels
  std::array<std::uint32_t, 2> sent_size{};      // width, height the region is scaled to
  std::string png_sha256;                        // digest the rebuilt PNG bytes must have
  std::optional<NativeImageEncoding> encoding;   // none: rebuilt as with "rgba_triangle"

  bool operator==(const DirectImage&) const = default;
};

constexpr auto json_record(json::For<DirectImage>) {
  using T = DirectImage;
  return json::record<T>(
             "DirectImage", json::field("index", &T::index), json::field("revision", &T::revision),
             json::field("frame_rgba_sha256", &T::frame_rgba_sha256), json::field("rect", &T::rect),
             json::field("sent_size", &T::sent_size), json::field("png_sha256", &T::png_sha256),
             json::field("encoding", &T::encoding))
      .none_as_null();
}

// Reads the "images" value of an already parsed message: a JSON array of DirectImage, in order.
[[nodiscard]] std::expected<std::vector<DirectImage>, json::Error> read_direct_images(
    const json::Content& content, std::uint32_t node);
// The same from JSON text (parsed first, so the encoding forms of a parsed message apply).
[[nodiscard]] std::expected<std::vector<DirectImage>, json::Error> read_direct_images(
    std::string_view text);

// Reads a NativeImageEncoding given as a JSON string naming it.
[[nodiscard]] std::expected<NativeImageEncoding, json::Error> read_native_image_encoding(
    std::string_view text);

}  // namespace kesu::device_link::protocol
