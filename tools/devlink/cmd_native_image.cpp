#include <iostream>

#include "commands.h"
#include "device-link/frames/native_image.h"

namespace kesu::devlink {
namespace {

// "A,B" or "A,B,C,D": signed 64-bit integers separated by commas.
std::optional<std::vector<std::int64_t>> parse_list(std::string_view text, std::size_t count) {
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < count; ++i) {
    auto comma = text.find(',');
    bool last = i + 1 == count;
    if (last != (comma == std::string_view::npos)) return std::nullopt;
    auto v = parse_i64(text.substr(0, comma));
    if (!v) return std::nullopt;
    out.push_back(*v);
    if (!last) text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

int cmd_native_image(Args args) {
  constexpr std::string_view kUsage =
      "native-image --size WxH --origin X,Y --rect X,Y,W,H --sent W,H "
      "--encoding rgba_triangle|opaque_rgb_catmull_rom IN.rgba OUT.png";
  namespace ni = device_link::native_image;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  std::optional<std::vector<std::int64_t>> origin, rect, sent;
  std::optional<ni::NativeImageEncoding> encoding;
  const ParsedArgs parsed =
      parse_args(args, {"--size", "--origin", "--rect", "--sent", "--encoding"}, {});
  for (const auto& [name, value] : parsed.options) {
    if (name == "--size") {
      if (!(size = parse_size(value))) return fail("--size must be WxH");
    } else if (name == "--origin") {
      if (!(origin = parse_list(value, 2))) return fail("--origin must be X,Y");
    } else if (name == "--rect") {
      if (!(rect = parse_list(value, 4))) return fail("--rect must be X,Y,W,H");
    } else if (name == "--sent") {
      if (!(sent = parse_list(value, 2))) return fail("--sent must be W,H");
    } else if (!(encoding = ni::encoding_from_name(value))) {
      return fail("--encoding must be rgba_triangle or opaque_rgb_catmull_rom");
    }
  }
  const auto& files = parsed.positionals;
  if (!parsed.complete || !size || !origin || !rect || !sent || !encoding || files.size() != 2)
    return usage(kUsage);
  auto fits_i32 = [](std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; };
  auto fits_u32 = [](std::int64_t v) { return v >= 0 && v <= INT64_C(0xffffffff); };
  if (!fits_i32((*origin)[0]) || !fits_i32((*origin)[1])) return fail("--origin must be 32-bit");
  if (!fits_u32((*sent)[0]) || !fits_u32((*sent)[1])) return fail("--sent must be unsigned 32-bit");

  auto in = read_file(std::string(files[0]));
  if (!in) return fail(in.error());
  auto png = ni::native_image_png_with_encoding(
      bytes_of(*in), {size->first, size->second},
      {static_cast<std::int32_t>((*origin)[0]), static_cast<std::int32_t>((*origin)[1])},
      {(*rect)[0], (*rect)[1], (*rect)[2], (*rect)[3]},
      {static_cast<std::uint32_t>((*sent)[0]), static_cast<std::uint32_t>((*sent)[1])}, *encoding);
  if (!png) return fail(png.error());
  if (!write_file(std::string(files[1]), *png))
    return fail("cannot write " + std::string(files[1]));
  return 0;
}

}  // namespace kesu::devlink
