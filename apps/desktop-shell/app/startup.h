// The shell's start-up: the arguments, shell.json, the environment (the app token and the
// session pair, wiped from the process once read), the parent's session checks, the profile
// folder, the panic report, the two windows, the UI channel and the application state; then the
// main loop until the application terminates. Every failure is one short code that the entry
// shows in a critical alert before it exits 1.
//
//   Launch launch{.arguments = {argv + 1, argv + argc}, .executable = self,
//                 .open_toolkit = [] { return platform::gtk::open_toolkit(); }};
//   std::unique_ptr<Toolkit> toolkit;
//   if (auto run = shell_run(launch, toolkit); !run) {
//     show_startup_alert(toolkit, run.error());      // opens a toolkit if none is open yet
//     return 1;
//   }
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"
#include "desktop-shell/app/main_thread.h"
#include "desktop-shell/app/placement.h"
#include "desktop-shell/session/launcher_session.h"
#include "platform/global_hotkeys.h"
#include "platform/shell_toolkit.h"

namespace kesu::desktop_shell {

using ToolkitPtr = std::unique_ptr<platform::shell_toolkit::Toolkit>;

struct Arguments {
  std::optional<std::filesystem::path> config;
  bool allow_loopback_development = false;
  bool show_chat = false;
};

// The arguments after the program name; "invalid_arguments" for anything but the three options
// (and --version, which only the entry takes, as the first argument).
[[nodiscard]] std::expected<Arguments, std::string> parse_arguments(
    std::span<const std::string> arguments);

// What start-up takes from the environment. Token and nonce are overwritten in the process's
// environment block (which /proc/PID/environ shows) before they are removed.
struct TakenEnvironment {
  std::optional<base::SecretString> app_token;
  std::optional<std::string> socket_path;
  std::optional<base::SecretString> nonce;
};
[[nodiscard]] TakenEnvironment take_environment();

// The session checks: a LauncherSession only when every one passes (the launcher beside
// `executable`, fingerprinted). Never a failure: the shell then runs without a session.
[[nodiscard]] std::optional<session::LauncherSession> check_session(
    const std::optional<std::string>& socket_path, const std::optional<base::SecretString>& nonce,
    const std::filesystem::path& executable);

struct PageAddresses {
  std::string chat;
  std::string orb;
};
// From a checked endpoint: its origin with the path "/" and the query device, host, mode.
[[nodiscard]] PageAddresses page_addresses(std::string_view endpoint, std::string_view device_id);

// The orb's and the chat window's frames at start on a visible frame, without a saved position.
[[nodiscard]] Rect initial_orb_frame(const Rect& visible);
[[nodiscard]] Rect initial_chat_frame(const Rect& visible);

// The plugin store's steps at start-up (the plugins folder, its migrations and the start-page
// switch), behind one seam so start-up runs before the store exists.
struct PluginSteps {
  std::function<std::optional<std::filesystem::path>()> prepare_plugins_folder;
  std::function<void(const std::filesystem::path& plugins, const std::filesystem::path& profile)>
      run_migrations;
  std::function<bool(const std::filesystem::path& plugins)> start_page_enabled;
};
// "Nothing there": no plugins folder.
[[nodiscard]] PluginSteps no_plugin_store();
// The plugin store's: the data folder's "plugins" made private (0700), the one-time migrations
// and the official companions, and the start-page switch of its choice.
[[nodiscard]] PluginSteps plugin_store_steps();

struct Launch {
  std::vector<std::string> arguments;  // after the program name
  std::filesystem::path executable;    // the shell's own executable
  std::function<ToolkitPtr()> open_toolkit;
  PluginSteps plugins = no_plugin_store();
  // Called once the state is installed, before the loop runs (the headless driver's hook).
  std::function<void(MainThread&)> on_started;
  // The global shortcuts on this loop; unset: none can be registered.
  std::function<std::shared_ptr<platform::global_hotkeys::GlobalHotkeys>(
      platform::ui_loop::UiLoop&)>
      open_hotkeys;
};

// Start-up, the loop, and the teardown. `toolkit` keeps the toolkit opened, for the alert.
[[nodiscard]] std::expected<void, std::string> shell_run(const Launch& launch, ToolkitPtr& toolkit);

// The alert "Tavren · 启动诊断" with the code's text and "诊断代码：CODE"; opens a toolkit when
// none is open (none can be opened: nothing is shown).
void show_startup_alert(const Launch& launch, ToolkitPtr& toolkit, std::string_view code);

// The informative text of a start-up failure code.
[[nodiscard]] std::string startup_alert_text(std::string_view code);

// Ends the main loop; the teardown follows in shell_run (main thread).
void request_app_terminate(MainThread& main);

// A deferred window operation with the state borrowed.
void perform_deferred(MainThread& main, AppState& state, const DeferredUiOp& op);

}  // namespace kesu::desktop_shell
