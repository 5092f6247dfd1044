#include <charconv>
#include <iostream>

#include "base/json/writer.h"
#include "commands.h"
#include "ui/capture/topology.h"

namespace kesu::devlink {

namespace {
std::optional<double> parse_f64(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}
}  // namespace

// devlink capture-dims W H SCALE [--max WxH] [--max-bytes N]: the capture size of a display of
// W x H points at SCALE, as {"downscaled":B,"height":H,"width":W,"x_scale":X,"y_scale":Y}, or
// the failure text (exit 1). Limits 8192x8192 and 67108864 bytes unless given.
int cmd_capture_dims(Args args) {
  constexpr std::string_view kUsage = "capture-dims W H SCALE [--max WxH] [--max-bytes N]";
  const ParsedArgs parsed = parse_args(args, {"--max", "--max-bytes"}, {});
  ui::capture_common::CaptureLimits limits;
  for (const auto& [name, value] : parsed.options) {
    if (name == "--max") {
      auto size = parse_size(value);
      if (!size) return fail("--max must be WxH with unsigned 32-bit numbers");
      limits.max_width = size->first;
      limits.max_height = size->second;
    } else {
      auto bytes = parse_u64(value);
      if (!bytes) return fail("--max-bytes must be an unsigned 64-bit number");
      limits.max_rgba_bytes = *bytes;
    }
  }
  if (!parsed.complete || parsed.positionals.size() != 3) return usage(kUsage);
  auto w = parse_f64(parsed.positionals[0]), h = parse_f64(parsed.positionals[1]),
       s = parse_f64(parsed.positionals[2]);
  if (!w || !h || !s) return fail("W, H and SCALE must be numbers");
  auto dims = ui::capture_common::clamped_capture_dimensions(limits.max_width, limits.max_height,
                                                             limits.max_rgba_bytes, *w, *h, *s);
  if (!dims) {
    std::cout << dims.error() << '\n';
    return 1;
  }
  base::json::Writer out;
  out.begin_object();
  out.key("downscaled");
  out.value_bool(dims->downscaled);
  out.key("height");
  out.value_u64(dims->height);
  out.key("width");
  out.value_u64(dims->width);
  out.key("x_scale");
  out.value_f64(dims->x_scale);
  out.key("y_scale");
  out.value_f64(dims->y_scale);
  out.end_object();
  std::cout << base::json::utf8_by_construction(out.take()) << '\n';
  return std::cout.flush() ? 0 : 1;
}

}  // namespace kesu::devlink
