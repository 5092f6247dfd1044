#include <cstdio>
#include <iostream>

#include "commands.h"
#include "device-link/frames/jpeg.h"

namespace kesu::devlink {

// jpeg --size WxH --quality Q [--subsample|--no-subsample] IN.rgba OUT.jpg
// Sizes are left to the encoder: its error texts are printed as they are, with exit status 1.
int cmd_jpeg(Args args) {
  constexpr std::string_view kUsage =
      "jpeg --size WxH --quality Q [--subsample|--no-subsample] IN.rgba OUT.jpg";
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  std::optional<std::uint64_t> quality;
  std::optional<bool> subsample;
  const ParsedArgs parsed =
      parse_args(args, {"--size", "--quality"}, {"--subsample", "--no-subsample"});
  for (const auto& [name, value] : parsed.options) {
    if (name == "--size") {
      if (size || !(size = parse_size(value))) return fail("--size wants WxH, e.g. 1920x1080");
    } else if (name == "--quality") {
      if (quality || !(quality = parse_u64(value)) || *quality > 255)
        return fail("--quality wants 0 to 255");
    } else {
      if (subsample) return usage(kUsage);
      subsample = name == "--subsample";
    }
  }
  const auto& paths = parsed.positionals;
  if (!parsed.complete || !size || !quality || paths.size() != 2) return usage(kUsage);

  const std::string in_path(paths[0]), out_path(paths[1]);
  const auto rgba = read_file(in_path);
  if (!rgba) return fail(rgba.error());
  const auto jpg = device_link::jpeg::encode_rgba_jpeg(bytes_of(*rgba), size->first, size->second,
                                                       static_cast<std::uint8_t>(*quality),
                                                       subsample.value_or(true));
  if (!jpg) return fail(jpg.error());
  if (!write_file(out_path, *jpg)) {
    std::remove(out_path.c_str());
    return fail("cannot write " + out_path);
  }
  return 0;
}

}  // namespace kesu::devlink
