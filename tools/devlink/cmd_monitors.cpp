#include <iostream>

#include "commands.h"
#include "ui/capture/topology.h"

namespace kesu::devlink {

// devlink monitors: one MonitorInfo JSON line per active display, or the failure text (exit 1).
int cmd_monitors(Args args) {
  if (!args.empty()) return usage("monitors");
  auto monitors = ui::wgc_frame_source::list_monitors();
  if (!monitors) {
    std::cout << monitors.error() << '\n';
    return 1;
  }
  for (const auto& m : *monitors) std::cout << m.to_json() << '\n';
  return std::cout.flush() ? 0 : 1;
}

// devlink select-monitor [ID]: the MonitorInfo of the display captured from now on (the primary
// without ID), or the failure text (exit 1).
int cmd_select_monitor(Args args) {
  if (args.size() > 1) return usage("select-monitor [ID]");
  std::optional<std::string_view> id;
  if (!args.empty()) id = args[0];
  auto chosen = ui::wgc_frame_source::select_capture_monitor(id);
  if (!chosen) {
    std::cout << chosen.error() << '\n';
    return 1;
  }
  std::cout << chosen->to_json() << '\n';
  return std::cout.flush() ? 0 : 1;
}

}  // namespace kesu::devlink
