#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "base/json/inspect.h"
#include "base/json/record.h"
#include "commands.h"
#include "device-link/hotkeys.h"

namespace kesu::devlink {

namespace hotkeys = device_link::hotkeys;

namespace {

constexpr std::string_view kSynopsis =
    "hotkeys load DIR | hotkeys save-status DIR REVISION PAUSE STOP [ORB] | hotkeys capture-held "
    "DIR\n"
    "  | hotkeys save DIR < HOTKEYS.json | hotkeys status DIR | hotkeys capture-lock DIR "
    "(--hold-ms N | --hold-stdin)\n"
    "  (states: registered, disabled, unavailable)";

std::optional<hotkeys::HotkeyState> parse_state(std::string_view name) {
  if (name == "registered") return hotkeys::HotkeyState::Registered;
  if (name == "disabled") return hotkeys::HotkeyState::Disabled;
  if (name == "unavailable") return hotkeys::HotkeyState::Unavailable;
  return std::nullopt;
}

// The shell's side. save prints nothing, or its reason code with exit status 1 (a text that is no
// Hotkeys record fails as devlink's own errors do). status prints the status as
// "decode shell:hotkey-status" shows it, or "none". capture-lock prints "locked" once the lock is
// held, holds it N milliseconds (or until its standard input ends, for a test that looks at the
// held lock however slow the machine) and releases it, or prints the error text with exit
// status 1.
int shell_side(std::string_view sub, Args rest) {
  if (sub == "save" && rest.size() == 1) {
    auto settings = base::json::read<hotkeys::Hotkeys>(read_stdin());
    if (!settings) return fail("HOTKEYS.json: " + settings.error().message);
    auto saved = hotkeys::save(std::string(rest[0]), *settings);
    if (!saved) {
      std::cout << saved.error() << '\n';
      return 1;
    }
    return 0;
  }
  if (sub == "status" && rest.size() == 1) {
    auto status = hotkeys::load_status(std::string(rest[0]));
    if (!status) {
      std::cout << "none\n";
      return 0;
    }
    auto text = base::json::inspected(*status);
    if (!text) return fail(base::json::write_error_text(text.error()));
    std::cout << *text << '\n';
    return 0;
  }
  const bool until_input = sub == "capture-lock" && rest.size() == 2 && rest[1] == "--hold-stdin";
  if (until_input || (sub == "capture-lock" && rest.size() == 3 && rest[1] == "--hold-ms")) {
    auto hold_ms = until_input ? std::optional<std::uint64_t>(0) : parse_u64(rest[2]);
    if (!hold_ms || *hold_ms > 3'600'000) return fail("--hold-ms wants 0 to 3600000");
    auto guard = hotkeys::acquire_capture_lock(std::string(rest[0]));
    if (!guard) {
      std::cout << guard.error().text() << '\n';
      return 1;
    }
    std::cout << "locked" << std::endl;  // the waiting test reads it before the hold ends
    if (until_input) {
      (void)read_stdin();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(*hold_ms));
    }
    return 0;  // the guard releases the lock
  }
  return usage(kSynopsis);
}

}  // namespace

int cmd_hotkeys(Args args) {
  if (args.empty()) return usage(kSynopsis);
  const std::string_view sub = args[0];
  if (sub == "save" || sub == "status" || sub == "capture-lock")
    return shell_side(sub, args.subspan(1));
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
