#include <iostream>

#include "base/base64.h"
#include "commands.h"
#include "device-link/frames/frame.h"

namespace kesu::devlink {

int cmd_png_frame(Args args) {
  constexpr std::string_view kUsage = "png-frame --size WxH [--opaque-rgb] IN.rgba OUT.png";
  const ParsedArgs parsed = parse_args(args, {"--size"}, {"--opaque-rgb"});
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  bool opaque_rgb = false;
  for (const auto& [name, value] : parsed.options) {
    if (name == "--opaque-rgb") {
      opaque_rgb = true;
    } else if (!(size = parse_size(value))) {  // --size
      return fail("--size must be WxH");
    }
  }
  const auto& files = parsed.positionals;
  if (!parsed.complete || !size || files.size() != 2) return usage(kUsage);
  auto in = read_file(std::string(files[0]));
  if (!in) return fail(in.error());
  const auto [w, h] = *size;
  if (w == 0 || h == 0 || in->size() != std::uint64_t{w} * h * 4)
    return fail("IN.rgba must hold exactly W x H x 4 bytes");

  auto text = device_link::frame::frame_png_base64(bytes_of(*in), w, h, opaque_rgb);
  if (!text) return fail(device_link::frame::link_error_name(text.error()));
  auto png = base::base64::decode_standard(*text);
  if (!png || !write_file(std::string(files[1]), *png))
    return fail("cannot write " + std::string(files[1]));
  return 0;
}

}  // namespace kesu::devlink
