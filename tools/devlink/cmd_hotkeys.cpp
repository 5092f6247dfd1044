#include <iostream>
#include <optional>
#include <string>

#include "base/json/record.h"
#include "commands.h"
#include "device-link/hotkeys.h"

namespace kesu::devlink {

namespace hotkeys = device_link::hotkeys;

namespace {

constexpr std::string_view kSynopsis =
    "hotkeys load DIR | hotkeys save-status DIR REVISION PAUSE STOP [ORB] | hotkeys capture-held "
    "DIR\n"
    "  (states: registered, disabled, unavailable)";

std::optional<hotkeys::HotkeyState> parse_state(std::string_view name) {
  if (name == "registered") return hotkeys::HotkeyState::Registered;
  if (name == "disabled") return hotkeys::HotkeyState::Disabled;
  if (name == "unavailable") return hotkeys::HotkeyState::Unavailable;
  return std::nullopt;
}

}  // namespace

int cmd_hotkeys(Args args) {
  if (args.empty()) return usage(kSynopsis);
  const std::string_view sub = args[0];
  if (sub == "load" && args.size() == 2) {
    auto text = base::json::write(hotkeys::load(std::string(args[1])));
    if (!text) return fail(base::json::write_error_text(text.error()));
    std::cout << *text << '\n';
    return 0;
  }
  if (sub == "capture-held" && args.size() == 2) {
    std::cout << (hotkeys::capture_held(std::string(args[1])) ? "true" : "false") << '\n';
    return 0;
  }
  if (sub == "save-status" && (args.size() == 5 || args.size() == 6)) {
    hotkeys::HotkeyStatus status;
    auto revision = parse_u64(args[2]);
    if (!revision) return fail("REVISION must be an unsigned 64-bit integer");
    status.revision = *revision;
    auto pause = parse_state(args[3]);
    auto stop = parse_state(args[4]);
    if (!pause || !stop) return fail("a state must be registered, disabled or unavailable");
    status.pause = *pause;
    status.stop = *stop;
    if (args.size() == 6) {
      auto orb = parse_state(args[5]);
      if (!orb) return fail("a state must be registered, disabled or unavailable");
      status.orb_background = *orb;
    }
    auto saved = hotkeys::save_status(std::string(args[1]), status);
    if (!saved) return fail(saved.error());
    return 0;
  }
  return usage(kSynopsis);
}

}  // namespace kesu::devlink
