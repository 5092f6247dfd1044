// Direct-mode request bodies: the service's template with its screen images put back in. Each
// DirectImage names a frame the agent still holds, a rectangle, a size and a filter; the image is
// rebuilt from the held pixels, must hash to the PNG digest the service expects, and replaces the
// string literal "vaxo-image:N" of the template as a PNG data URL.
//
//   auto body = rebuild_direct_body(template_bytes, images, store);   // on the blocking pool
//   if (!body) refuse(body.error());   // "frame_not_held", "template_invalid", ...
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "device-agent/frames/frame_packet.h"
#include "device-link/protocol/frames_channel.h"

namespace kesu::device_agent::relay {

// The body, or "image_index_invalid", "frame_not_held", "frame_hash_mismatch",
// "image_rebuild_failed", "pixel_hash_mismatch" or "template_invalid". Images are checked
// first, in list order; the store's lock is held only to look a frame up.
[[nodiscard]] std::expected<std::string, std::string> rebuild_direct_body(
    std::string_view template_bytes, const std::vector<device_link::protocol::DirectImage>& images,
    frames::RetainedFrameStore& store);

}  // namespace kesu::device_agent::relay
