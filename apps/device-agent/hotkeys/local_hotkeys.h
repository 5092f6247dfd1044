// The local emergency hotkeys: the user pauses, resumes and stops the agent with two shortcuts of
// "hotkeys.json" that work whichever application has the focus. One thread,
// "device-local-emergency-controls", owns a run loop with a listen-only key-down tap, a reload
// source and a 0.5 s timer; a second thread, "device-hotkey-settings-kqueue", watches the profile
// folder and signals the reload source, so that edited shortcuts apply without a restart. The
// agent reports what it could register in "hotkeys-status.json", and steps aside while the shell
// holds the capture lock to record a new shortcut. Key-downs that the input kernel posted (they
// carry its event tag) never fire a shortcut.
//
//   hotkeys::spawn_hotkey_worker(controls, profile_dir);   // prints the start lines
//   ...                                                    // request_stop ends the worker
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "device-agent/run/controls.h"
#include "device-link/hotkeys.h"
#include "platform/event_tap.h"
#include "platform/run_loop.h"

namespace kesu::device_agent::hotkeys {

namespace dl = device_link::hotkeys;

inline constexpr std::uint64_t kModifierMask = 0x1E0000;

struct Binding {
  bool armed = false;
  std::uint16_t key_code = 0;
  std::uint64_t mask = 0;
  [[nodiscard]] bool matches(std::uint16_t code, std::uint64_t flags) const {
    return armed && code == key_code && (flags & kModifierMask) == mask;
  }
};

// What the tap callback, the timer and the reload source share; lives on the worker's thread.
struct HotkeyTapState {
  Binding pause_binding;
  Binding stop_binding;
  dl::Hotkeys hotkeys;
  std::optional<std::filesystem::path> profile_folder;
  dl::HotkeyStatus status{0, dl::HotkeyState::Unavailable, dl::HotkeyState::Unavailable,
                          std::nullopt};
  std::shared_ptr<AgentControls> controls;
  std::shared_ptr<platform::RunLoop> run_loop;
  std::shared_ptr<platform::event_tap::Tap> tap;
  std::shared_ptr<platform::RunLoop::Source> tap_source;
  std::uint32_t tick_count = 0;
  bool released = false;
};

// "Registered", "Disabled", "Unavailable".
[[nodiscard]] std::string_view state_word(dl::HotkeyState state);

// The start: spawns the worker, waits up to 2 s for its report and prints the start lines.
void spawn_hotkey_worker(std::shared_ptr<AgentControls> controls,
                         std::optional<std::filesystem::path> profile_folder);

[[nodiscard]] bool ensure_event_tap(HotkeyTapState& state);
void apply_hotkeys(HotkeyTapState& state);
void reload_hotkeys(HotkeyTapState& state);
void hotkey_tap_callback(HotkeyTapState* state, const platform::event_tap::TapEvent& event);
void hotkey_timer_tick(HotkeyTapState& state);
void hotkey_source_perform(HotkeyTapState& state);

}  // namespace kesu::device_agent::hotkeys
