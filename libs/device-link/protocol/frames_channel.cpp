#include "device-link/protocol/frames_channel.h"

namespace kesu::device_link::protocol {

std::expected<FrameServerMessage, json::Error> FrameServerMessage::deserialize(
    std::string_view text) {
  auto kind = json::read<Kind>(text);
  if (!kind) return std::unexpected(std::move(kind.error()));
  return FrameServerMessage{std::move(*kind)};
}

std::expected<FrameServerMessage::CaptureUnavailableAccepted, json::Error>
FrameServerMessage::deserialize_capture_unavailable_accepted(const json::Content& content,
                                                             std::uint32_t node) {
  return json::read<CaptureUnavailableAccepted>(content, node);
}

std::expected<FrameServerMessage::Accepted, json::Error> FrameServerMessage::deserialize_accepted(
    const json::Content& content, std::uint32_t node) {
  return json::read<Accepted>(content, node);
}

std::expected<FrameServerMessage::CapacityRefused, json::Error>
FrameServerMessage::deserialize_capacity_refused(const json::Content& content, std::uint32_t node) {
  return json::read<CapacityRefused>(content, node);
}

std::expected<std::vector<DirectImage>, json::Error> read_direct_images(
    const json::Content& content, std::uint32_t node) {
  return json::read<std::vector<DirectImage>>(content, node);
}

std::expected<std::vector<DirectImage>, json::Error> read_direct_images(std::string_view text) {
  json::Content content;
  auto root = json::read_content(text, content);
  if (!root) return std::unexpected(std::move(root.error()));
  return read_direct_images(content, *root);
}

std::expected<NativeImageEncoding, json::Error> read_native_image_encoding(std::string_view text) {
  // Only the name: the position and one-member-object forms belong to the images of a parsed
  // message.
  json::TextReader reader(text);
  if (reader.peek() != json::Kind::string) {
    reader.type_error({"variant identifier"});
    return std::unexpected(reader.take_error());
  }
  return json::read<NativeImageEncoding>(text);
}

}  // namespace kesu::device_link::protocol
