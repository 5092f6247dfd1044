#include "ui/capture/topology.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "base/json/writer.h"
#include "base/text.h"
#include "platform/display.h"
#include "ui/capture/mailbox.h"

namespace kesu::ui {

namespace capture_types {

std::string MonitorInfo::to_json() const {
  base::json::Writer w;
  w.begin_object();
  w.key("dpi_scale");
  w.value_f32(dpi_scale);
  w.key("height");
  w.value_u64(height);
  w.key("id");
  w.value_string(id);
  w.key("is_primary");
  w.value_bool(is_primary);
  w.key("left");
  w.value_i64(left);
  w.key("name");
  w.value_string(name);
  w.key("top");
  w.value_i64(top);
  w.key("width");
  w.value_u64(width);
  w.end_object();
  // Every text here is ASCII the topology composed itself.
  return base::json::utf8_by_construction(w.take());
}

}  // namespace capture_types

namespace capture_common {

std::int32_t round_to_i32(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  if (r >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  return static_cast<std::int32_t>(r);
}

namespace {
std::uint32_t saturating_u32(double v) {
  if (!(v > 0)) return 0;  // NaN and negatives
  if (v >= 4294967295.0) return UINT32_MAX;
  return static_cast<std::uint32_t>(v);
}
}  // namespace

std::expected<CaptureDimensions, std::string> clamped_capture_dimensions(std::uint32_t max_w,
                                                                         std::uint32_t max_h,
                                                                         std::uint64_t max_bytes,
                                                                         double w, double h,
                                                                         double s) {
  if (!std::isfinite(w) || !std::isfinite(h) || !std::isfinite(s) || !(s > 0) || !(h > 0) ||
      !(w > 0)) {
    return std::unexpected(
        std::string("display logical geometry and backing scale must be positive finite"));
  }
  if (max_w == 0 || max_h == 0 || max_bytes < 4) {
    return std::unexpected(std::string("capture frame limits must allow at least one pixel"));
  }
  const double pw = std::max(1.0, std::round(w * s));
  const double ph = std::max(1.0, std::round(h * s));
  const double by_width = max_w / pw, by_height = max_h / ph;
  double t = by_height < by_width ? by_height : by_width;
  t = t < 1.0 ? t : 1.0;
  const double max_pixels = static_cast<double>(max_bytes / 4);
  if (pw * ph > max_pixels) t = std::min(t, std::sqrt(max_pixels / (pw * ph)));
  std::uint32_t height = std::max<std::uint32_t>(1, saturating_u32(std::floor(ph * t)));
  std::uint32_t width = std::max<std::uint32_t>(1, saturating_u32(std::floor(pw * t)));
  height = std::min(height, max_h);
  width = std::min(width, max_w);
  for (;;) {
    std::uint64_t bytes = 0;
    const bool overflow =
        __builtin_mul_overflow(std::uint64_t{width} * height, std::uint64_t{4}, &bytes);
    if (!overflow && bytes <= max_bytes) break;
    if (width >= height && width >= 2) {
      --width;
    } else if (height >= 2) {
      --height;
    } else {
      return std::unexpected(std::string("unable to fit display within max_rgba_bytes"));
    }
  }
  return CaptureDimensions{width / w, height / h, width, height, t < 1.0};
}

std::expected<DisplayTopologySnapshot, std::string>
DisplayTopologySnapshot::from_displays_for_target(std::vector<DisplayDescriptor> displays,
                                                  std::optional<std::uint32_t> target,
                                                  const CaptureLimits& limits) {
  std::optional<std::size_t> primary;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    if (!displays[i].is_primary) continue;
    if (primary)
      return std::unexpected(std::string("active displays contain multiple PRIMARY monitors"));
    primary = i;
  }
  if (!primary) return std::unexpected(std::string("active displays contain no PRIMARY monitor"));
  const auto& p = displays[*primary];
  auto primary_dims =
      clamped_capture_dimensions(limits.max_width, limits.max_height, limits.max_rgba_bytes,
                                 p.width, p.height, p.backing_scale);
  if (!primary_dims) return std::unexpected(primary_dims.error());
  DisplayTopologySnapshot snap;
  snap.primary = *primary_dims;
  snap.capture = *primary_dims;
  snap.primary_index = *primary;
  snap.capture_index = *primary;
  if (target) {
    auto it = std::ranges::find(displays, *target, &DisplayDescriptor::display_id);
    const auto index = static_cast<std::size_t>(it - displays.begin());
    if (it != displays.end() && index != *primary) {
      auto dims =
          clamped_capture_dimensions(limits.max_width, limits.max_height, limits.max_rgba_bytes,
                                     it->width, it->height, it->backing_scale);
      if (!dims) return std::unexpected(dims.error());
      snap.capture = *dims;
      snap.capture_index = index;
    }
  }
  snap.displays = std::move(displays);
  return snap;
}

capture_types::MonitorInfo DisplayTopologySnapshot::monitor_info_for(
    std::size_t index, const CaptureLimits& limits) const {
  const auto& d = displays.at(index);
  CaptureDimensions dims;
  if (index == capture_index) {
    dims = capture;
  } else if (index == primary_index) {
    dims = primary;
  } else {
    dims = clamped_capture_dimensions(limits.max_width, limits.max_height, limits.max_rgba_bytes,
                                      d.width, d.height, d.backing_scale)
               .value_or(primary);
  }
  capture_types::MonitorInfo m;
  m.id = std::to_string(d.display_id);
  m.name = d.is_primary ? fmt::format("Display {} (Primary)", d.display_id)
                        : fmt::format("Display {}", d.display_id);
  m.left = round_to_i32(d.x * dims.x_scale);
  m.top = round_to_i32(d.y * dims.y_scale);
  m.width = dims.width;
  m.height = dims.height;
  m.dpi_scale = static_cast<float>(d.backing_scale);
  m.is_primary = d.is_primary;
  return m;
}

std::pair<std::int32_t, std::int32_t> DisplayTopologySnapshot::capture_origin() const {
  const auto& d = capture_display();
  return {round_to_i32(d.x * capture.x_scale), round_to_i32(d.y * capture.y_scale)};
}

std::optional<capture_types::CaptureRect> DisplayTopologySnapshot::logical_rect_to_capture(
    double x, double y, double w, double h) const {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h) ||
      !(w > 0) || !(h > 0)) {
    return std::nullopt;
  }
  const auto& d = capture_display();
  const double sx = capture.x_scale, sy = capture.y_scale;
  const auto [ox, oy] = capture_origin();
  auto edge = [](double v) -> std::optional<std::int64_t> {
    if (!std::isfinite(v) || v < static_cast<double>(INT32_MIN) ||
        v > static_cast<double>(INT32_MAX))
      return std::nullopt;
    return static_cast<std::int64_t>(v);
  };
  auto left = edge(std::floor((x - d.x) * sx) + ox);
  auto top = edge(std::floor((y - d.y) * sy) + oy);
  auto right = edge(std::ceil((x + w - d.x) * sx) + ox);
  auto bottom = edge(std::ceil((y + h - d.y) * sy) + oy);
  if (!left || !top || !right || !bottom) return std::nullopt;
  const std::int64_t width = *right - *left, height = *bottom - *top;
  if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX) return std::nullopt;
  return capture_types::CaptureRect{
      static_cast<std::int32_t>(*left), static_cast<std::int32_t>(*top),
      static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
}

}  // namespace capture_common

namespace {

using capture_common::DisplayTopologySnapshot;

struct TopologyCache {
  std::shared_mutex lock;
  std::shared_ptr<const DisplayTopologySnapshot> snapshot;
  // Counts the snapshots published; raised under the lock, with the snapshot.
  std::atomic<std::uint64_t> generation{0};
};
TopologyCache& topology_cache() {
  static auto* cache = new TopologyCache;
  return *cache;
}

struct MonitorState {
  std::mutex lock;
  std::optional<std::string> selected;
  std::optional<capture_types::MonitorInfo> active;
};
MonitorState& monitor_state() {
  static auto* state = new MonitorState;
  return *state;
}

// An unsigned 32-bit decimal number, with an optional leading "+".
std::optional<std::uint32_t> parse_monitor_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

constexpr capture_common::CaptureLimits kLimits{};

}  // namespace

namespace capture_types {

std::optional<MonitorInfo> active_capture_monitor() {
  std::lock_guard lock(monitor_state().lock);
  return monitor_state().active;
}

std::optional<std::string> selected_capture_monitor_id() {
  std::lock_guard lock(monitor_state().lock);
  return monitor_state().selected;
}

}  // namespace capture_types

namespace wgc_frame_source {

std::expected<std::vector<capture_common::DisplayDescriptor>, std::string> read_active_displays() {
  auto& sys = platform::display::displays();
  const auto main = sys.main_display_id();
  auto list = sys.active_displays(32);
  if (list.error != 0)
    return std::unexpected(
        fmt::format("CGGetActiveDisplayList failed with CGError {}", list.error));
  if (list.ids.empty())
    return std::unexpected(std::string("CGGetActiveDisplayList returned no active display"));
  if (list.ids.size() > 32) list.ids.resize(32);
  std::vector<capture_common::DisplayDescriptor> out;
  for (const auto id : list.ids) {
    const auto b = sys.bounds(id);
    if (!std::isfinite(b.width) || !(b.width > 0) || !std::isfinite(b.height) || !(b.height > 0)) {
      return std::unexpected(
          fmt::format("display {} has invalid logical bounds {}x{}", id, b.width, b.height));
    }
    double scale = 1;
    if (auto mode = sys.current_mode(id)) {
      const double h = mode->pixel_width ? static_cast<double>(mode->pixel_width) / b.width : 1;
      const double v = mode->pixel_height ? static_cast<double>(mode->pixel_height) / b.height : 1;
      scale = std::max(std::max(h, v), 1.0);
    }
    out.push_back({b.x, b.y, b.width, b.height, scale, id, id == main});
  }
  return out;
}

std::expected<DisplayTopologySnapshot, std::string> build_display_topology() {
  auto displays = read_active_displays();
  if (!displays) return std::unexpected(displays.error());
  std::optional<std::uint32_t> target;
  if (auto selected = capture_types::selected_capture_monitor_id())
    target = parse_monitor_id(*selected);
  return DisplayTopologySnapshot::from_displays_for_target(std::move(*displays), target, kLimits);
}

void publish_display_topology(const DisplayTopologySnapshot& snapshot) {
  {
    std::unique_lock lock(topology_cache().lock);
    topology_cache().snapshot = std::make_shared<const DisplayTopologySnapshot>(snapshot);
    topology_cache().generation.fetch_add(1, std::memory_order_release);
  }
  auto info = snapshot.monitor_info_for(snapshot.capture_index, kLimits);
  std::lock_guard lock(monitor_state().lock);
  monitor_state().active = std::move(info);
}

void clear_active_capture_monitor() {
  std::lock_guard lock(monitor_state().lock);
  monitor_state().active.reset();
}

std::expected<DisplayTopologySnapshot, std::string> current_display_topology() {
  auto shared = current_display_topology_shared();
  if (!shared) return std::unexpected(std::move(shared.error()));
  return **shared;
}

std::expected<std::shared_ptr<const DisplayTopologySnapshot>, std::string>
current_display_topology_shared() {
  {
    std::shared_lock lock(topology_cache().lock);
    if (topology_cache().snapshot) return topology_cache().snapshot;
  }
  auto built = build_display_topology();
  if (!built) return std::unexpected(std::move(built.error()));
  publish_display_topology(*built);
  return std::make_shared<const DisplayTopologySnapshot>(std::move(*built));
}

std::expected<const DisplayTopologySnapshot*, std::string> current_display_topology_held(
    TopologyHold& hold) {
  // Read before the snapshot: a publication in between leaves the hold one generation behind,
  // and the next call renews it.
  const auto generation = topology_cache().generation.load(std::memory_order_acquire);
  if (hold.snapshot && hold.generation == generation) return hold.snapshot.get();
  auto shared = current_display_topology_shared();
  if (!shared) return std::unexpected(std::move(shared.error()));
  hold.snapshot = std::move(*shared);
  hold.generation = generation;
  return hold.snapshot.get();
}

std::expected<std::vector<capture_types::MonitorInfo>, std::string> list_monitors() {
  auto snapshot = build_display_topology();
  if (!snapshot) return std::unexpected(snapshot.error());
  std::vector<capture_types::MonitorInfo> out;
  for (std::size_t i = 0; i < snapshot->displays.size(); ++i)
    out.push_back(snapshot->monitor_info_for(i, kLimits));
  return out;
}

std::expected<capture_types::MonitorInfo, std::string> select_capture_monitor(
    std::optional<std::string_view> monitor_id) {
  std::optional<std::uint32_t> target;
  if (monitor_id) {
    const auto trimmed = base::text::trim(*monitor_id);
    if (trimmed.empty()) return std::unexpected(std::string("monitor_id must not be empty"));
    target = parse_monitor_id(trimmed);
    if (!target) return std::unexpected(fmt::format("unknown monitor id: {}", trimmed));
  }
  auto displays = read_active_displays();
  if (!displays) return std::unexpected(displays.error());
  if (target &&
      std::ranges::find(*displays, *target, &capture_common::DisplayDescriptor::display_id) ==
          displays->end()) {
    return std::unexpected(fmt::format("unknown monitor id: {}", *target));
  }
  auto snapshot =
      DisplayTopologySnapshot::from_displays_for_target(std::move(*displays), target, kLimits);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto info = snapshot->monitor_info_for(snapshot->capture_index, kLimits);
  {
    std::lock_guard lock(monitor_state().lock);
    monitor_state().selected = target ? std::optional(std::to_string(*target)) : std::nullopt;
  }
  publish_display_topology(*snapshot);
  request_capture_rebuild();
  return info;
}

std::expected<std::pair<double, double>, std::string> capture_to_logical(std::int32_t x,
                                                                         std::int32_t y) {
  auto topo = current_display_topology();
  if (!topo) return std::unexpected(topo.error());
  const auto& d = topo->capture_display();
  const auto [ox, oy] = topo->capture_origin();
  return std::pair{((static_cast<double>(x) - ox) + 0.5) / topo->capture.x_scale + d.x,
                   ((static_cast<double>(y) - oy) + 0.5) / topo->capture.y_scale + d.y};
}

}  // namespace wgc_frame_source
}  // namespace kesu::ui
