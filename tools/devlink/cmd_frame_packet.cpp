#include <iostream>
#include <memory>

#include "base/json/writer.h"
#include "commands.h"
#include "device-link/frames/frame.h"
#include "device-link/protocol/frame_metadata.h"

namespace kesu::devlink {
namespace {

namespace frame = device_link::frame;

frame::FrameIdentity identity(std::uint64_t revision) {
  return {.tenant_id = "t",
          .device_id = "d",
          .session_id = "s",
          .source_id = "src",
          .revision = revision,
          .client_clock_id = "c"};
}

std::expected<frame::SharedRgba, std::string> read_rgba(std::string_view path) {
  auto bytes = read_file(std::string(path));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::make_shared<const base::Bytes>(bytes_of(*bytes));
}

}  // namespace

// The packet of NEXT (revision 2), as a keyframe or as a delta against BASE (revision 1, taken
// as the frame the service accepted), then its payload header under sequence 1.
int cmd_frame_packet(Args args) {
  constexpr std::string_view kUsage =
      "frame-packet --size WxH [--base BASE.rgba] [--opaque-rgb] NEXT.rgba";
  const ParsedArgs parsed = parse_args(args, {"--size", "--base"}, {"--opaque-rgb"});
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  std::optional<std::string_view> base_path;
  bool opaque_rgb = false;
  for (const auto& [name, value] : parsed.options) {
    if (name == "--size") {
      if (!(size = parse_size(value))) return fail("--size must be WxH");
    } else if (name == "--base") {
      base_path = value;
    } else {
      opaque_rgb = true;
    }
  }
  const auto& files = parsed.positionals;
  if (!parsed.complete || !size || files.size() != 1) return usage(kUsage);
  const auto [w, h] = *size;
  const frame::FrameLimits limits;

  // Sizes are left to the packet builder: a wrong one is its OutOfBounds.
  std::optional<frame::RetainedFrame> retained;
  if (base_path) {
    auto rgba = read_rgba(*base_path);
    if (!rgba) return fail(rgba.error());
    auto base = frame::FramePacket::lossless_with_retained_rgb(
        identity(1), w, h, {}, std::move(*rgba), {}, std::nullopt, limits, opaque_rgb);
    if (!base) return fail(frame::link_error_name(base.error()));
    retained = frame::RetainedFrame{base->metadata, base->rgba, base->memory_charge};
  }
  auto rgba = read_rgba(files[0]);
  if (!rgba) return fail(rgba.error());
  auto packet = frame::FramePacket::lossless_with_retained_rgb(
      identity(2), w, h, {}, std::move(*rgba), {}, retained, limits, opaque_rgb);
  if (!packet) return fail(frame::link_error_name(packet.error()));
  auto payload = frame::FramePayloadHeader::from_packet(1, *packet, 65536, limits);
  if (!payload) return fail(frame::link_error_name(payload.error()));

  base::json::Writer entry;
  entry.begin_object();
  device_link::protocol::write_frame_entry(entry, *packet);
  entry.end_object();
  base::json::Writer header;
  base::json::Codec<frame::FramePayloadHeader>::write(header, payload->header);
  auto entry_text = entry.take();
  auto header_text = header.take();
  if (!entry_text || !header_text)
    return fail(base::json::write_error_text(base::json::WriteError::InvalidUtf8));
  std::cout << *entry_text << '\n' << *header_text << '\n';
  return 0;
}

}  // namespace kesu::devlink
