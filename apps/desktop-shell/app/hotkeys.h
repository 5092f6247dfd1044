// The shell's global shortcuts: the user's orb shortcut (identifier 1, from "hotkeys.json"), the
// fixed Control+Shift+G (identifier 2) that switches ambient mode while a surface is in effect,
// and the chat page's view, saving and recording of all three shortcuts. While the page records
// one, the shell gives up both registrations and holds "hotkeys-capture.lock", so neither it nor
// the device agent reacts to the keys being recorded.
//
//   install_hotkey_handler(main, state);                         // start-up
//   ops::register_user_hotkey(state, settings.orb_background);  // start-up, save, recording off
//   ops::update_ambient_hotkey(state);                           // after surface changes
//
// Main thread only.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "desktop-shell/app/app_state.h"
#include "desktop-shell/app/main_thread.h"

namespace kesu::desktop_shell {

inline constexpr std::uint32_t kUserHotkeyId = 1;
inline constexpr std::uint32_t kAmbientHotkeyId = 2;

// The Carbon modifiers of a shortcut's flags.
[[nodiscard]] std::uint32_t hotkey_modifiers(const device_link::hotkeys::Shortcut& shortcut);

// Presses of the state's global shortcuts reach on_hotkey_pressed; sets `hotkey_handler`.
void install_hotkey_handler(MainThread& main, AppState& state);
// A press: identifier 2 switches ambient mode, any other (or none) toggles the orb panel; now
// when the state is free, else as a deferred operation.
void on_hotkey_pressed(MainThread& main, std::optional<std::uint32_t> id);

// The view {"type":"hotkeys","settings","status","agent_running"} of the chat page.
[[nodiscard]] nlohmann::json hotkeys_view(AppState& state);

namespace ops {

void register_user_hotkey(AppState& state, const device_link::hotkeys::Shortcut& shortcut);
void update_ambient_hotkey(AppState& state);
// Whether the device agent runs: as the launcher's last device status says, else whether the
// shell runs without a launcher.
[[nodiscard]] bool agent_running(const AppState& state);

}  // namespace ops
}  // namespace kesu::desktop_shell
