#include <cstdio>
#include <iostream>

#include "commands.h"
#include "device-link/jpeg.h"

namespace kesu::devlink {

// jpeg --size WxH --quality Q [--subsample|--no-subsample] IN.rgba OUT.jpg
// Sizes are left to the encoder: its error texts are printed as they are, with exit status 1.
int cmd_jpeg(Args args) {
  constexpr std::string_view kUsage =
      "jpeg --size WxH --quality Q [--subsample|--no-subsample] IN.rgba OUT.jpg";
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  std::optional<std::uint64_t> quality;
  std::optional<bool> subsample;
  std::vector<std::string_view> paths;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--size" || a == "--quality") {
      if (i + 1 >= args.size()) return usage(kUsage);
      const std::string_view value = args[++i];
      if (a == "--size") {
        if (size || !(size = parse_size(value))) return fail("--size wants WxH, e.g. 1920x1080");
      } else {
        if (quality || !(quality = parse_u64(value)) || *quality > 255)
          return fail("--quality wants 0 to 255");
      }
    } else if (a == "--subsample" || a == "--no-subsample") {
      if (subsample) return usage(kUsage);
      subsample = a == "--subsample";
    } else if (a.starts_with("--")) {
      return usage(kUsage);
    } else {
      paths.push_back(a);
    }
  }
  if (!size || !quality || paths.size() != 2) return usage(kUsage);

  const std::string in_path(paths[0]), out_path(paths[1]);
  const auto rgba = read_file(in_path);
  if (!rgba) return fail("cannot read " + in_path);
  const auto jpg = device_link::jpeg::encode_rgba_jpeg(
      std::span(reinterpret_cast<const std::uint8_t*>(rgba->data()), rgba->size()), size->first,
      size->second, static_cast<std::uint8_t>(*quality), subsample.value_or(true));
  if (!jpg) {
    std::cerr << "devlink: " << jpg.error() << '\n';
    return 1;
  }
  if (!write_file(out_path, *jpg)) {
    std::remove(out_path.c_str());
    return fail("cannot write " + out_path);
  }
  return 0;
}

}  // namespace kesu::devlink
