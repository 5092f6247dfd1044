// The main-thread operations the dispatch (dispatch.h) calls on the windows, the surfaces, the
// voice, the hotkeys, the plugin store, the remote control and the launcher. Each has its final
// name and arguments; the ones whose windows, engines or workers are not part of the shell yet
// do nothing, so the dispatch's order of work and its answers to the pages stand already.
//
// Main thread only, with the state borrowed by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop-shell/app/app_state.h"
#include "desktop-shell/app/main_thread.h"
#include "desktop-shell/messages/message.h"
#include "desktop-shell/records/surface.h"
#include "device-link/remote/remote_records.h"

namespace kesu::desktop_shell::ops {

// Windows and the orb (the orb's own in orb.cpp).
void show_chat_and_focus(MainThread& main, AppState& state);
void show_chat_window(MainThread& main, AppState& state);
void hide_chat_window(MainThread& main, AppState& state);
void drag_chat_window(MainThread& main, AppState& state);
void perform_chat_window_action(MainThread& main, AppState& state, std::string_view action);
void resize_orb(MainThread& main, AppState& state, std::uint32_t width, std::uint32_t height);
void run_window_drag_loop(MainThread& main);
void orb_menu_callback(MainThread& main);
void record_window_event(AppState& state, std::string_view event);
void redraw_orb_native(AppState& state);

// The chat page's load and show request.
void start_chat_page_watchdog(MainThread& main, AppState& state);
void schedule_chat_reload(MainThread& main, AppState& state);
// The taken request carried out (replay_pending_chat_show).
void replay_chat_show(MainThread& main, AppState& state, PendingShow request);
void load_chat_page(AppState& state);
// A chat page marked failed is loaded afresh, its watchdog, reloads and pending show reset.
void reload_failed_chat_page(AppState& state);
void set_task_running(AppState& state, bool running);
void apply_work_state(MainThread& main, AppState& state, const std::optional<std::string>& task);

// Surfaces and appearance.
// Whether the surface settings in effect are the ambient kind (opacity 0, borderless, click-through).
[[nodiscard]] bool ambient_surface_in_effect(AppState& state);
void drop_effective_surface(AppState& state);
void apply_chat_appearance(MainThread& main, AppState& state);
void update_orb_for_ambient(MainThread& main, AppState& state);
void send_surface_state(AppState& state);
void send_theme(AppState& state);
void send_plugins_view(AppState& state);
void surface_update(MainThread& main, AppState& state, const message::SurfaceUpdate& update);
void surface_reset(MainThread& main, AppState& state);
void surface_click_through(MainThread& main, AppState& state, bool active);
void surface_interactive_rects(MainThread& main, AppState& state,
                               const message::SurfaceInteractiveRects& rects);
void pointer_watch_tick(MainThread& main, AppState& state);

// Voice.
void pause_voice(AppState& state);
void start_voice_engine(AppState& state);
void stop_voice(AppState& state);
void stop_reading(AppState& state);
void interrupt_speech(AppState& state);
void record_voice_failure(AppState& state, std::string_view reason);
// Pushes a command into the running engine's mailbox; false when refused.
bool push_listen(AppState& state);
bool push_pause(AppState& state);
bool push_speak(AppState& state, std::string_view text);

// Hotkeys.
void send_hotkeys_view(AppState& state);
void save_hotkeys(AppState& state, const message::HotkeysSave& save);
void set_hotkey_capture(AppState& state, bool on);
void watch_hotkey_status(AppState& state, std::uint64_t revision);

// Plugins and the remote control (plugin_messages.h).
void handle_plugin_message(MainThread& main, AppState& state, const Message& message);
void decide_remote_watch(AppState& state);
void refresh_remote_control_state(AppState& state);
void set_remote_watch(AppState& state, bool enabled);
void revoke_all_remote_peers(AppState& state);

// The status item (status_item.cpp).
void update_status_tooltip(AppState& state);
void run_pending_menu_command(MainThread& main, AppState& state);

// Launcher operations and account workers.
void reset_account_workers(AppState& state);
// False when there is no account worker or its queue is closed.
[[nodiscard]] bool queue_account_operation(AppState& state, const message::AuthRequest& request);
void cancel_login_worker(AppState& state, const message::AuthRequest& request);
void check_update_worker(AppState& state);
void cancel_update_worker(AppState& state);
void start_device_worker(AppState& state);

// External URLs: whether the allow-list lets the text through, and opening it.
[[nodiscard]] bool external_url_allowed(const AppState& state, std::string_view url);
[[nodiscard]] bool open_external_url(std::string_view url);

// Ends the application through the main queue.
void request_app_terminate_later(MainThread& main);

// The remote-control status file of the profile folder; none on any failure.
[[nodiscard]] std::optional<device_link::remote::RemoteControlStatus> load_remote_status(
    const std::filesystem::path& profile_dir);
// Called by the status menu and the teardown (chat_surface.cpp, chat_window.cpp, hotkeys.cpp).
[[nodiscard]] std::optional<SurfaceSpec> effective_surface_spec(AppState& state);  // in effect
void toggle_orb_panel(MainThread& main, AppState& state);    // shows or hides the orb panel
void toggle_ambient_mode(MainThread& main, AppState& state);  // the surface's ambient mode
void unregister_hotkeys(AppState& state);  // teardown: capture lock, both hot keys, the handler

}  // namespace kesu::desktop_shell::ops
