// The chat window: showing it with the focus (only once the chat page can take it), hiding it
// (its close button too, which never closes it), dragging it by the page's own title area, the
// page's window actions, the orb panel's toggle, and the rules that decide when the window shows
// by itself: the 1.5 s show delay of a page load, the page's 5 s watchdog with its reloads, and
// the step-aside while the assistant operates the computer.
//
//   attach_chat_window(main, state);          // start-up: the window's events
//   ops::show_chat_window(main, state);       // now, or once the page is ready
//   ops::apply_work_state(main, state, "operation_running");   // steps aside
//
// Main thread only, on the borrowed state.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "desktop-shell/app/app_state.h"
#include "desktop-shell/app/main_thread.h"

namespace kesu::desktop_shell {

inline constexpr auto kChatShowDelay = std::chrono::milliseconds(1500);
inline constexpr auto kChatLoadWatchdog = std::chrono::seconds(5);

// The wait before reload number `attempts` (0 first): 2, 4, 8, 15, then 30 s.
[[nodiscard]] std::chrono::seconds chat_reload_delay(std::uint32_t attempts);

// Start-up: the window's close button, miniaturising and focus reach the operations (deferred
// while another operation holds the state).
void attach_chat_window(MainThread& main, AppState& state);

namespace ops {

// Visible and not miniaturised.
[[nodiscard]] bool chat_visible_now(AppState& state);
// Shows the window without the focus, now when allowed, else once allowed.
void show_chat_when_allowed(MainThread& main, AppState& state);
void replay_pending_chat_show(MainThread& main, AppState& state, PendingShow previous);
void toggle_orb_panel(MainThread& main, AppState& state);
void cancel_hotkey_capture_for_hide(AppState& state);

}  // namespace ops
}  // namespace kesu::desktop_shell
