// The main thread's record of everything the shell's windows and pages work with: the values
// from shell.json and the environment, the platform objects, the launcher session, the channel's
// sending end and the flags of the windows, pages and voice. Start-up builds it at its end and
// installs it in the main thread's slot (main_thread.h); every main-thread operation borrows it
// from there exclusively; the teardown takes it out. No other thread ever sees it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/secret.h"
#include "desktop-shell/app/ui_event.h"
#include "desktop-shell/records/drafts.h"
#include "desktop-shell/session/launcher_session.h"
#include "desktop-shell/web/web_view.h"
#include "platform/shell_windows.h"

namespace kesu::desktop_shell {

struct OrbSize {
  double width = 70;
  double height = 70;
};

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
  // The last status event for the orb page.
  nlohmann::json connection_status = {{"code", "offline"}, {"label", "尚未连接"}};

  // Pages, windows and surfaces.
  bool chat_show_allowed = false;
  bool pending_chat_show = false;
  std::uint64_t chat_page_generation = 0;
  bool chat_page_ready = false;
  bool chat_page_failed = false;
  bool user_shown = false;
  bool stepped_aside = false;
  bool task_running = false;
  bool orb_page_active = false;
  bool orb_page_failed = false;
  bool orb_hidden_for_ambient = false;
  bool dark_appearance = true;
  bool modal_active = false;
  bool input_focused = false;
  OrbSize orb_size;
  std::uint64_t plugins_generation = 0;

  // Voice.
  std::string voice_state_text = "off";
};

}  // namespace kesu::desktop_shell
