// Display topology and monitors: the model of the active displays, the choice of the capture
// display (the primary unless another was selected), the pixel size in which each display is
// captured within the capture limits, the conversions between logical points and capture
// pixels, and MonitorInfo, the record the monitor tools list.
//
//   auto topo = wgc_frame_source::current_display_topology();     // cached, or built and published
//   auto rect = topo->logical_rect_to_capture(x, y, w, h);         // window bounds in capture
//   pixels auto point = wgc_frame_source::capture_to_logical(px, py);     // an action's target in
//   points auto chosen = wgc_frame_source::select_capture_monitor("42");  // and the capture
//   rebuilds
//
// Process-wide state: the last published snapshot (a reader-writer lock) and the capture-monitor
// state (the selected monitor id and the monitor the running capture shows; one mutex). The two
// locks are never held together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/capture/capture_types.h"

namespace kesu::ui::capture_types {

struct MonitorInfo {
  std::string id;    // the display id in decimal
  std::string name;  // "Display {}" or "Display {} (Primary)"
  std::int32_t left = 0, top = 0;
  std::uint32_t width = 0, height = 0;  // capture size in pixels
  float dpi_scale = 1;
  bool is_primary = false;

  // Compact JSON, keys ascending: dpi_scale (shortest form that reads back as the same 32-bit
  // float, ".0" on whole numbers, null when not finite), height, id, is_primary, left, name,
  // top, width.
  [[nodiscard]] std::string to_json() const;
  friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

// The monitor the running capture shows, if any.
[[nodiscard]] std::optional<MonitorInfo> active_capture_monitor();
// The id stored by the last select_capture_monitor that named a display.
[[nodiscard]] std::optional<std::string> selected_capture_monitor_id();

}  // namespace kesu::ui::capture_types

namespace kesu::ui::capture_common {

struct DisplayDescriptor {
  double x = 0, y = 0;           // logical origin, points
  double width = 0, height = 0;  // logical size, finite and positive
  double backing_scale = 1;      // pixels per point, at least 1
  std::uint32_t display_id = 0;
  bool is_primary = false;
};

struct CaptureDimensions {
  double x_scale = 1, y_scale = 1;  // capture pixels per point
  std::uint32_t width = 1, height = 1;
  bool downscaled = false;
};

struct CaptureLimits {
  std::uint32_t max_width = 8192;
  std::uint32_t max_height = 8192;
  std::uint64_t max_rgba_bytes = 67'108'864;
};

// The capture size of a display of w × h points at scale s, within the limits. Errors: "display
// logical geometry and backing scale must be positive finite", "capture frame limits must allow
// at least one pixel", "unable to fit display within max_rgba_bytes".
[[nodiscard]] std::expected<CaptureDimensions, std::string> clamped_capture_dimensions(
    std::uint32_t max_width, std::uint32_t max_height, std::uint64_t max_rgba_bytes, double width,
    double height, double backing_scale);

// x × scale to the nearest integer (halves away from zero), saturated to 32 bits, NaN as 0.
[[nodiscard]] std::int32_t round_to_i32(double v);

struct DisplayTopologySnapshot {
  std::vector<DisplayDescriptor> displays;  // at most 32, exactly one primary
  CaptureDimensions primary;
  CaptureDimensions capture;
  std::size_t primary_index = 0;
  std::size_t capture_index = 0;

  // The capture display is the target when it is an active display, else the primary.
  [[nodiscard]] static std::expected<DisplayTopologySnapshot, std::string> from_displays_for_target(
      std::vector<DisplayDescriptor> displays, std::optional<std::uint32_t> target,
      const CaptureLimits& limits);
  // `index` must be an index of `displays`.
  [[nodiscard]] capture_types::MonitorInfo monitor_info_for(std::size_t index,
                                                            const CaptureLimits& limits) const;
  // A logical rectangle in capture pixels of the capture display; none when empty or out of range.
  [[nodiscard]] std::optional<capture_types::CaptureRect> logical_rect_to_capture(
      double x, double y, double width, double height) const;
  [[nodiscard]] const DisplayDescriptor& capture_display() const { return displays[capture_index]; }
  // The capture display's origin in capture pixels.
  [[nodiscard]] std::pair<std::int32_t, std::int32_t> capture_origin() const;
};

}  // namespace kesu::ui::capture_common

namespace kesu::ui::wgc_frame_source {

// The active displays as the system lists them (at most 32).
[[nodiscard]] std::expected<std::vector<capture_common::DisplayDescriptor>, std::string>
read_active_displays();
// A fresh snapshot for the selected monitor, not published.
[[nodiscard]] std::expected<capture_common::DisplayTopologySnapshot, std::string>
build_display_topology();
// Stores the snapshot as the current one and makes its capture display the active monitor.
void publish_display_topology(const capture_common::DisplayTopologySnapshot& snapshot);
// The running capture stopped: no active monitor.
void clear_active_capture_monitor();

[[nodiscard]] std::expected<capture_common::DisplayTopologySnapshot, std::string>
current_display_topology();
// The same snapshot without a copy, for hot paths (the input kernel converts every point).
[[nodiscard]] std::expected<std::shared_ptr<const capture_common::DisplayTopologySnapshot>,
                            std::string>
current_display_topology_shared();
// A caller's own reference to the current snapshot: renewed only when a newer one has been
// published since, so a caller converting point after point reads one counter per point instead
// of taking the cache's lock and a reference each time.
struct TopologyHold {
  std::shared_ptr<const capture_common::DisplayTopologySnapshot> snapshot;
  std::uint64_t generation = 0;
};
// The current snapshot through `hold` (the same one current_display_topology_shared gives).
[[nodiscard]] std::expected<const capture_common::DisplayTopologySnapshot*, std::string>
current_display_topology_held(TopologyHold& hold);
// Every active display, in the system's order, from a fresh snapshot that is not published.
[[nodiscard]] std::expected<std::vector<capture_types::MonitorInfo>, std::string> list_monitors();
// Selects the capture display (none: the primary), publishes the new snapshot and asks the
// running capture to rebuild. Errors: "monitor_id must not be empty", "unknown monitor id: {}".
[[nodiscard]] std::expected<capture_types::MonitorInfo, std::string> select_capture_monitor(
    std::optional<std::string_view> monitor_id);
// The logical point at the centre of a capture pixel.
[[nodiscard]] std::expected<std::pair<double, double>, std::string> capture_to_logical(
    std::int32_t x, std::int32_t y);

}  // namespace kesu::ui::wgc_frame_source
