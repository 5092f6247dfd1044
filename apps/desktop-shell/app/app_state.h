// The main thread's record of everything the shell's windows and pages work with: the values
// from shell.json and the environment, the platform objects, the launcher session, the channel's
// sending end and the flags of the windows, pages and voice. Start-up builds it at its end and
// installs it in the main thread's slot (main_thread.h); every main-thread operation borrows it
// from there exclusively; the teardown takes it out. No other thread ever sees it.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/secret.h"
#include "desktop-shell/app/chat_presentation.h"
#include "desktop-shell/app/page_events.h"
#include "desktop-shell/app/ui_event.h"
#include "desktop-shell/messages/message.h"
#include "desktop-shell/records/drafts.h"
#include "desktop-shell/session/account_workers.h"
#include "desktop-shell/session/launcher_session.h"
#include "desktop-shell/speech/engine.h"
#include "desktop-shell/speech/link.h"
#include "desktop-shell/web/web_view.h"
#include "device-link/hotkeys.h"
#include "platform/global_hotkeys.h"
#include "platform/shell_windows.h"
#include "platform/status_menus.h"

namespace kesu::desktop_shell {

struct OrbSize {
  double width = 70;
  double height = 70;
};

// The reply ids the voice already took, so that a page cannot have one reply spoken twice; the
// 513th new id evicts the one first added (a repeated id keeps its place).
class RecentIds {
 public:
  static constexpr std::size_t kCapacity = 512;
  RecentIds() { set_.reserve(128); }
  [[nodiscard]] bool contains(const std::string& id) const {
    return !set_.empty() && set_.contains(id);
  }
  void insert(const std::string& id) {
    if (set_.contains(id)) return;
    while (set_.size() >= kCapacity && !order_.empty()) {
      set_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(id);
    set_.insert(id);
  }
  void clear() {
    order_.clear();
    set_.clear();
  }

 private:
  std::deque<std::string> order_;
  std::unordered_set<std::string> set_;
};

// The chat page's working state as the work-state rules see it.
enum class WorkState { idle, running, ended };

// A show request of the chat window that waits until the chat page can take it.
enum class PendingShow { none, show, show_and_focus };

struct AppState {
  // Identity and configuration.
  std::string device_id;
  std::filesystem::path profile_dir;
  std::filesystem::path window_position_path;
  std::optional<std::filesystem::path> plugins_folder;
  std::optional<std::string> identity_issuer;
  std::optional<std::string> identity_account_base;
  bool first_enrollment = false;
  std::optional<base::SecretString> app_token;  // taken out by the first bootstrap
  std::optional<DraftStore> draft_store;

  // Platform objects.
  std::unique_ptr<platform::shell_windows::Window> orb_panel;
  std::unique_ptr<platform::shell_windows::Window> chat_window;
  // The web views go before their windows (declared after them).
  std::shared_ptr<platform::web_view::WebStore> web_store;
  std::optional<web::WebViewHandle> orb_web_view;
  std::optional<web::WebViewHandle> chat_web_view;

  // Launcher and workers.
  std::optional<UiSender> ui_sender;
  std::optional<session::LauncherSession> launcher_session;
  std::optional<session::LauncherSession> request_session;  // handed to request threads
  std::uint64_t session_generation = 0;
  bool account_ready = false;
  bool update_busy = false;
  bool account_worker = false;  // the account workers run (the shell owns the session)
  std::shared_ptr<session::AccountWorkers> account_workers;
  std::shared_ptr<session::TaskRunningState> task_state;  // the task-state reporter's
  // The last presentation event built for the orb page.
  nlohmann::json connection_status = page_events::initial_presentation();
  std::optional<RemoteUpdateNotice> stored_update_notice;
  struct DeviceStatusText {
    std::string status;
    std::optional<std::string> reason;
  };
  std::optional<DeviceStatusText> device_status;

  // Pages, windows and surfaces.
  bool chat_show_allowed = false;
  PendingShow pending_chat_show = PendingShow::none;
  std::uint64_t chat_page_generation = 0;
  bool chat_page_ready = false;
  bool chat_page_failed = false;
  bool show_delay_armed = false;
  bool watchdog_armed = false;
  std::uint64_t watchdog_counter = 0;
  std::uint32_t reload_attempts = 0;
  std::uint64_t reload_generation = 0;
  WorkState work_state = WorkState::idle;
  std::optional<message::MenuState> menu_state;
  bool pointer_over_interactive = false;
  bool user_shown = false;
  bool stepped_aside = false;
  bool task_running = false;
  bool orb_page_active = false;
  bool orb_page_failed = false;
  // The orb shows one of the official companions whose files are the shell's own copy: only then
  // may the orb page resume the assistant's operation of the computer.
  bool trusted_companion_shown = false;
  bool orb_hidden_for_ambient = false;
  bool dark_appearance = true;
  bool modal_active = false;
  bool input_focused = false;
  OrbSize orb_size;
  std::uint64_t plugins_generation = 0;
  std::uint64_t remote_view_generation = 0;
  std::uint64_t remote_watch_generation = 0;
  bool hotkey_status_watch = false;  // a watch_hotkey_status thread runs
  // The remote-control file watcher and the key store folder the plugin and remote-control
  // operations seal with (plugin_messages.h).
  bool remote_watch_running = false;
  std::shared_ptr<std::atomic<std::uint64_t>> remote_watch_shared =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<std::filesystem::path> key_store;

  // Voice.
  std::optional<speech::VoiceEngineHandle> voice_mailbox;  // present while an engine runs
  // What a new engine listens and speaks with; unset: no recogniser, no voice.
  std::function<speech::VoiceEngineParts()> voice_engine_parts;
  std::uint64_t voice_run_counter = 0;
  std::uint64_t voice_generation = 0;
  std::string voice_state_text = "off";
  bool voice_listen_wanted = false;
  bool voice_engine_wanted = false;
  bool voice_speaking = false;
  std::optional<std::string> pending_reply_record_id;
  std::optional<std::string> runtime_id;
  RecentIds recent_reply_ids;

  // Status item and menus.
  std::unique_ptr<platform::status_menus::StatusItem> status_item;  // none: the system has none
  std::optional<std::string> tooltip_text;                           // the tooltip last set
  std::optional<std::int64_t> pending_menu_command;  // waits for the first menu state
  std::vector<std::string> menu_tasks;  // the menu plugin entries' tasks of the last menu

  // The chat window's presentation and visibility (chat_surface.h, chat_window.h).
  std::uint64_t show_delay_generation = 0;  // the page load show_delay_armed was armed for
  ChatPresentation applied_presentation;
  SurfaceCache surface_cache;
  std::optional<SurfaceSpec> surface_preview;  // an unsaved surface change from the page
  bool ambient_frame_active = false;
  std::optional<platform::screens::Rect> saved_chat_frame;
  bool pointer_watch = false;       // the pointer watch runs while a click-through page shows
  bool pointer_tick_pending = false;  // one tick waits on the loop's clock
  std::vector<std::array<float, 4>> interactive_rects;  // left, top, right, bottom

  // Global shortcuts (hotkeys.h). The facility goes after its registrations.
  std::shared_ptr<platform::global_hotkeys::GlobalHotkeys> global_hotkeys;
  bool hotkey_handler = false;  // presses reach on_hotkey_pressed
  std::unique_ptr<platform::global_hotkeys::Registration> hotkey_registration;        // id 1
  std::unique_ptr<platform::global_hotkeys::Registration> fixed_hotkey_registration;  // id 2
  device_link::hotkeys::HotkeyState hotkeys_registered =
      device_link::hotkeys::HotkeyState::Unavailable;
  bool hotkey_capturing = false;
  std::unique_ptr<device_link::hotkeys::CaptureLockGuard> capture_lock;
  std::shared_ptr<std::atomic<std::uint64_t>> hotkey_status_wanted;
};

// `event` to the chat page, dropped while there is none.
inline void to_chat(AppState& state, const nlohmann::json& event) {
  if (state.chat_web_view) web::deliver_to_page(*state.chat_web_view, event);
}

// Whether the menu's read-aloud is on with the voice alone.
[[nodiscard]] inline bool voice_only_mode(const AppState& state) {
  return state.menu_state && state.menu_state->read_aloud && state.menu_state->voice_only;
}

// The menu's work mode, none before the first menu state.
[[nodiscard]] inline std::optional<std::string> work_mode(const AppState& state) {
  if (!state.menu_state) return std::nullopt;
  return state.menu_state->work_mode;
}

}  // namespace kesu::desktop_shell
