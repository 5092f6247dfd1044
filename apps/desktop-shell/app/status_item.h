// The shell's status item, its menus and its ending: the item made at start-up (left click shows
// the chat, right click or Control-click pops up the status menu, which the orb's right click and
// the orb page's `menu` share), the menu built from the state and popped up with the state let
// go, the commands the menu runs, what they relay to the chat page, the orb's presentation event
// and the item's tooltip that follow the assistant's state, the main menu's keys, and the ordered
// teardown when the shell ends.
//
//   create_status_item(main, state, executable);   // start-up
//   install_main_menu(main);
//   main.set_direct(run_direct_operation);         // deferred menus and commands
//   shell_teardown(main);                          // once, however often it is asked
//
// Main thread only. Operations taking a MainThread alone borrow the state themselves and defer
// themselves while it is busy; those taking the state expect it borrowed by the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop-shell/app/app_state.h"
#include "desktop-shell/app/main_thread.h"
#include "desktop-shell/app/menus.h"
#include "platform/status_menus.h"

namespace kesu::desktop_shell {

// The item's look: the bundle's "Contents/Resources/StatusBarIconTemplate.png" (a template),
// then "AppIcon.icns" there (the bundle's Contents is the parent of the executable's folder);
// the themed icon "sparkles" when neither loads; the title "Tavren" when nothing can be shown.
[[nodiscard]] platform::status_menus::StatusItemSpec status_item_image(
    const std::filesystem::path& executable);

// Start-up: the status item with the tooltip "Tavren · 尚未连接"; none is not an error.
void create_status_item(MainThread& main, AppState& state, const std::filesystem::path& executable);
// Start-up: the main menu's keys (Ctrl+H hides, Ctrl+Q quits).
void install_main_menu(MainThread& main);

// The status button: a secondary or Control-click pops up the menu, a plain click shows the chat.
void on_status_button_click(MainThread& main, platform::status_menus::StatusClick click);
// Builds the status menu from the state and pops it up at the pointer.
void show_status_menu(MainThread& main);
// The status menu as the item exports it now; none while the state is busy or gone.
[[nodiscard]] std::optional<std::vector<platform::status_menus::MenuItem>> exported_status_menu(
    MainThread& main);
// A chosen item: a tag of 0 or above runs its command.
void on_menu_command(MainThread& main, std::int64_t tag);
void run_menu_command(MainThread& main, std::int64_t tag);
// The deferred status menu (kind 1) and menu command (kind 9).
void run_direct_operation(MainThread& main, const DeferredUiOp& op);

// The orb's presentation event with the current menu state's voice-only flag and work mode.
[[nodiscard]] nlohmann::json build_presentation_event(const AppState& state, std::string_view status,
                                                      std::string_view label, bool connected);
// `connection_status` built again with the current menu state and shown to the orb page.
void rebuild_presentation_event(AppState& state);
// After a status-menu command: focus or show the chat, stop speech, relay the actions, refresh
// the orb and step a newly voice-only chat window aside. `was_voice_only` and `previous_mode`
// are the menu state's before the outcome was built.
void apply_menu_outcome(MainThread& main, AppState& state, bool was_voice_only,
                        const std::optional<std::string>& previous_mode,
                        const MenuOutcome& outcome);

// Ends the shell in order: the state taken out, the last drafts saved, the login cancelled, the
// voice stopped, the orb's position saved, hot keys and the status item removed, the windows
// ordered out. Runs once; later calls return at once.
void shell_teardown(MainThread& main);

}  // namespace kesu::desktop_shell
