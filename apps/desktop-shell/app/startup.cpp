#include "desktop-shell/app/startup.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "base/url/form.h"
#include "base/url/url.h"
#include "desktop-shell/app/classes.h"
#include "desktop-shell/app/chat_surface.h"
#include "desktop-shell/app/chat_window.h"
#include "desktop-shell/app/dispatch.h"
#include "desktop-shell/app/hotkeys.h"
#include "desktop-shell/app/operations.h"
#include "desktop-shell/app/orb.h"
#include "desktop-shell/app/status_item.h"
#include "desktop-shell/app/workers.h"
#include "desktop-shell/plugins/choices.h"
#include "desktop-shell/plugins/folders.h"
#include "desktop-shell/plugins/official.h"
#include "desktop-shell/records/config.h"
#include "desktop-shell/records/window_position.h"
#include "desktop-shell/session/launcher_ops.h"
#include "desktop-shell/speech/local_parts.h"
#include "desktop-shell/speech/system_voice.h"
#include "device-link/hotkeys.h"
#include "device-link/panic.h"
#include "device-link/profile_dir.h"
#include "platform/linux/file_keychain.h"
#include "platform/linux/folders.h"

namespace kesu::desktop_shell {
namespace {

namespace fs = std::filesystem;
using platform::shell_windows::WindowKind;
using platform::shell_windows::WindowSpec;

constexpr std::string_view kAppToken = "KESU_APP_TOKEN";
constexpr std::string_view kSessionSocket = "KESU_SESSION_SOCK";
constexpr std::string_view kSessionNonce = "KESU_SESSION_NONCE";
constexpr std::string_view kLauncherName = "VaxoLauncher";
constexpr double kOrbSide = 70;
constexpr double kOrbMargin = 24;
constexpr double kChatWidth = 1080;
constexpr double kChatHeight = 760;

std::unexpected<std::string> failure(std::string_view code) {
  return std::unexpected(std::string(code));
}

// Removes the variable, first overwriting its value where the process's environment block holds
// it: unsetenv alone leaves the bytes readable in /proc/PID/environ.
void wipe_variable(std::string_view name) {
  const std::string key(name);
  if (char* value = std::getenv(key.c_str())) OPENSSL_cleanse(value, std::strlen(value));
  ::unsetenv(key.c_str());
}

std::optional<std::string> variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value || !base::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> real_path(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

bool socket_path_ok(std::string_view path) {
  if (path.empty() || path.size() > 103 || path.find('\0') != std::string_view::npos ||
      path.front() != '/') {
    return false;
  }
  std::string_view last;
  for (std::size_t start = 1; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    last = path.substr(start, end - start);
    if (last == "." || last == "..") return false;
    start = end + 1;
  }
  return last.size() >= 5 && base::text::is_valid_utf8(last) &&
         (last.ends_with(".sock") || last.starts_with("VaxoSession-"));
}

bool nonce_ok(std::string_view nonce) {
  if (nonce.size() < 32 || nonce.size() > 128) return false;
  return std::ranges::all_of(nonce, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=' || c == '_' || c == '-';
  });
}

std::optional<fs::path> home_dir() {
  auto home = variable("HOME");
  if (!home || home->empty()) return std::nullopt;
  return fs::path(*home);
}

std::optional<fs::path> prepare_profile_folder(std::string_view device_id) {
  if (!home_dir()) return std::nullopt;
  auto data = platform::folders::app_support();
  if (!data) return std::nullopt;
  auto profile = device_link::device_profile_dir(*data, device_id);
  if (!profile) return std::nullopt;
  (void)::chmod(profile->c_str(), 0700);
  return profile;
}

std::optional<DraftStore> open_drafts(const fs::path& profile, const Config& config) {
  auto folder = platform::folders::key_store();
  if (!folder) return std::nullopt;
  platform::keychain::FileKeychain keychain(*folder);
  auto store = open_draft_store(keychain, profile, config.endpoint, config.device_id);
  if (!store) return std::nullopt;
  return std::move(*store);
}

}  // namespace

std::expected<Arguments, std::string> parse_arguments(std::span<const std::string> arguments) {
  Arguments parsed;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--config") {
      if (i + 1 == arguments.size()) {
        parsed.config.reset();  // the last argument: no path
        continue;
      }
      parsed.config = fs::path(arguments[++i]);
    } else if (argument == "--allow-loopback-development") {
      parsed.allow_loopback_development = true;
    } else if (argument == "--show-chat") {
      parsed.show_chat = true;
    } else {
      return failure("invalid_arguments");
    }
  }
  // The launcher passes only UTF-8 paths; anything else is no path we were meant to get.
  if (parsed.config && !base::text::is_valid_utf8(parsed.config->native())) {
    return failure("invalid_arguments");
  }
  return parsed;
}

TakenEnvironment take_environment() {
  TakenEnvironment taken;
  if (auto token = variable(kAppToken)) {
    taken.app_token = base::SecretString::from(*token);
    OPENSSL_cleanse(token->data(), token->size());
  }
  if (auto socket = variable(kSessionSocket)) {
    taken.socket_path = std::move(*socket);
    if (auto nonce = variable(kSessionNonce)) {
      taken.nonce = base::SecretString::from(*nonce);
      OPENSSL_cleanse(nonce->data(), nonce->size());
    }
    if (std::getenv(std::string(kSessionNonce).c_str())) {
      wipe_variable(kSessionNonce);
      ::unsetenv(std::string(kSessionSocket).c_str());
    }
  }
  wipe_variable(kAppToken);
  return taken;
}

std::optional<session::LauncherSession> check_session(
    const std::optional<std::string>& socket_path, const std::optional<base::SecretString>& nonce,
    const fs::path& executable) {
  if (!socket_path || !nonce || !socket_path_ok(*socket_path) || !nonce_ok(nonce->view())) {
    return std::nullopt;
  }
  const auto own = real_path(executable);
  if (!own) return std::nullopt;
  const auto launcher = real_path(fs::path(*own).parent_path() / kLauncherName);
  if (!launcher) return std::nullopt;
  const auto fingerprint = session::executable_fingerprint(*launcher);
  if (!fingerprint) return std::nullopt;
  return session::LauncherSession{
      .socket_path = *socket_path,
      .nonce = std::make_shared<const base::SecretString>(nonce->clone()),
      .launcher_path = *launcher,
      .launcher_fingerprint = *fingerprint};
}

PageAddresses page_addresses(std::string_view endpoint, std::string_view device_id) {
  const auto url = base::url::Url::parse(endpoint);
  const std::string base = (url ? url->origin() : std::string()) + "/?";
  std::vector<base::url::FormPair> pairs{{"device", std::string(device_id)}, {"host", "desktop"}};
  PageAddresses addresses;
  addresses.chat = base + base::url::serialize_form(pairs);
  pairs.push_back({"mode", "orb"});
  addresses.orb = base + base::url::serialize_form(pairs);
  return addresses;
}

Rect initial_orb_frame(const Rect& visible) {
  return {visible.x + visible.width - kOrbSide - kOrbMargin,
          visible.y + (visible.height - kOrbSide) * 2 / 3, kOrbSide, kOrbSide};
}

Rect initial_chat_frame(const Rect& visible) {
  return {visible.x + 80, visible.y + std::max(visible.height - kChatHeight, 0.0) - 60, kChatWidth,
          kChatHeight};
}

PluginSteps plugin_store_steps() {
  return {
      .prepare_plugins_folder =
          [] {
            auto dir = plugins::plugins_dir();
            if (!dir || !device_link::ensure_private_dir(*dir)) return std::optional<fs::path>();
            (void)::chmod(dir->c_str(), 0700);
            return dir;
          },
      .run_migrations =
          [](const fs::path& plugins_dir, const fs::path& profile) {
            plugins::run_client_migrations(plugins_dir, profile);
            (void)plugins::ensure_official_companions(plugins_dir);
          },
      .start_page_enabled = [](const fs::path& dir) { return plugins::start_page_enabled(dir); }};
}

PluginSteps no_plugin_store() {
  return {.prepare_plugins_folder = [] { return std::optional<fs::path>(); },
          .run_migrations = [](const fs::path&, const fs::path&) {},
          .start_page_enabled = [](const fs::path&) { return false; }};
}

void request_app_terminate(MainThread& main) {
  shell_teardown(main);
  main.toolkit().quit();
}

void perform_deferred(MainThread& main, AppState& state, const DeferredUiOp& op) {
  using Kind = DeferredUiOp::Kind;
  switch (op.kind) {
    case Kind::show_chat:
      ops::show_chat_and_focus(main, state);
      break;
    case Kind::hide_chat:
      ops::hide_chat_window(main, state);
      break;
    case Kind::miniaturized:
      ops::cancel_hotkey_capture_for_hide(state);
      state.pointer_watch = false;
      ops::update_orb_for_ambient(main, state);
      break;
    case Kind::deminiaturized:
      ops::apply_chat_appearance(main, state);
      break;
    case Kind::resigned_key:
      if (state.input_focused) {
        state.input_focused = false;
        ops::apply_chat_appearance(main, state);
      }
      break;
    case Kind::toggle_orb:
      ops::toggle_orb_panel(main, state);
      break;
    case Kind::toggle_ambient:
      ops::toggle_ambient_mode(main, state);
      break;
    case Kind::screens_changed:
      fit_window_to_screen(main.toolkit(), state.orb_panel.get());
      fit_window_to_screen(main.toolkit(), state.chat_window.get());
      break;
    case Kind::save_orb_position:
      save_orb_position(state);
      break;
    default:
      break;  // the status menu, hot keys, surfaces and drags bring their own
  }
}

std::expected<void, std::string> shell_run(const Launch& launch, ToolkitPtr& toolkit) {
  // 1-2, 7-8: arguments, shell.json, device id, endpoint.
  auto arguments = parse_arguments(launch.arguments);
  if (!arguments) return std::unexpected(arguments.error());
  auto config = read_shell_config(arguments->config, arguments->allow_loopback_development);
  if (!config) return std::unexpected(config.error());
  // 3-6: the token and the session pair, wiped from the environment.
  TakenEnvironment environment = take_environment();
  auto launcher_session =
      check_session(environment.socket_path, environment.nonce, launch.executable);
  environment.nonce.reset();
  // 9-13.
  const PageAddresses pages = page_addresses(config->endpoint, config->device_id);
  const auto profile = prepare_profile_folder(config->device_id);
  if (!profile) return failure("profile_directory_unavailable");
  device_link::install_panic_hook(*profile);
  auto drafts = open_drafts(*profile, *config);
  const auto saved_position = read_window_position(*profile);

  // 14: the toolkit; no display, no application.
  if (!toolkit) toolkit = launch.open_toolkit();
  if (!toolkit) return failure("window_class_failed");
  toolkit->set_activation_policy(/*regular=*/false);
  // 15: the classes the windows, delegates and targets are made of.
  (void)register_shell_classes();
  if (!find_class("VaxoAppDelegate") || !find_class("VaxoMenuTarget")) {
    return failure("window_class_failed");
  }
  auto main = std::make_shared<MainThread>(*toolkit);
  main->set_dispatch(main_thread_dispatch);
  main->set_perform(perform_deferred);
  main->set_direct(run_direct_operation);

  // 16-18: the orb panel and the chat window, fitted to their screens.
  const Rect visible = screen_visible_frame(*toolkit, nullptr);
  Rect orb_frame = initial_orb_frame(visible);
  if (saved_position) {
    orb_frame.x = saved_position->x;
    orb_frame.y = saved_position->y;
  }
  auto orb = toolkit->create_window({.kind = WindowKind::orb_panel,
                                     .title = "Tavren · 桌面伙伴",
                                     .frame = orb_frame,
                                     .background = {}});
  if (!orb) return failure("orb_window_failed");
  auto chat = toolkit->create_window({.kind = WindowKind::chat_window,
                                      .title = "Tavren · 和我聊聊",
                                      .frame = initial_chat_frame(visible),
                                      .background = {25, 24, 23, 255}});
  if (!chat) return failure("chat_window_failed");
  fit_window_to_screen(*toolkit, orb.get());
  fit_window_to_screen(*toolkit, chat.get());

  // 20: the screen observer.
  toolkit->on_screens_changed([weak = main->weak_from_this()] {
    if (auto held = weak.lock()) held->perform_or_defer({DeferredUiOp::Kind::screens_changed});
  });

  // 21: the channel.
  auto [sender, receiver] = make_ui_channel(main->drain_request(), main->drain_here());
  main->install_ui_receiver(std::move(receiver));

  // 22-23: the store both web views share, then the orb's view and the chat page's, each
  // filling its window.
  auto web_store = web::open_web_data_store(*toolkit, config->device_id, web::os_major_version());
  if (!web_store) return std::unexpected(web_store.error());
  const auto orb_page = base::url::Url::parse(pages.orb);
  const auto chat_page = base::url::Url::parse(pages.chat);
  if (!orb_page || !chat_page) return failure("webview_navigation_failed");
  const Rect chat_frame = chat->frame();
  auto orb_view = web::create_web_view(**web_store, {.transparent = true,
                                                     .page_url = *orb_page,
                                                     .host = orb.get(),
                                                     .frame = {0, 0, kOrbSide, kOrbSide},
                                                     .sender = sender,
                                                     .toolkit = toolkit.get(),
                                                     .intake = {},
                                                     .serve = {}});
  if (!orb_view) return std::unexpected(orb_view.error());
  auto chat_view =
      web::create_web_view(**web_store, {.transparent = false,
                                         .page_url = *chat_page,
                                         .host = chat.get(),
                                         .frame = {0, 0, chat_frame.width, chat_frame.height},
                                         .sender = sender,
                                         .toolkit = toolkit.get(),
                                         .intake = {},
                                         .serve = {}});
  if (!chat_view) {
    web::teardown_web_view(std::move(*orb_view));
    return std::unexpected(chat_view.error());
  }
  // The chat page starts loading now: WebKit starts its network and content processes while the
  // plugin store, the status item and the shortcuts are set up below. Its events wait in the
  // channel until the state is installed, as before.
  if (auto failed = web::load_page(*chat_view)) {
    web::teardown_web_view(std::move(*chat_view));
    web::teardown_web_view(std::move(*orb_view));
    return failure(*failed);
  }

  // 25-26: the state, and the plugin store's start-up.
  AppState state;
  state.device_id = config->device_id;
  state.profile_dir = *profile;
  state.window_position_path = *profile / kWindowPositionFile;
  state.identity_issuer = config->identity_issuer;
  state.identity_account_base = config->identity_account_base;
  state.first_enrollment = config->first_enrollment;
  state.app_token = std::move(environment.app_token);
  state.draft_store = std::move(drafts);
  state.orb_panel = std::move(orb);
  state.chat_window = std::move(chat);
  state.web_store = std::move(*web_store);
  state.orb_web_view = std::move(*orb_view);
  state.chat_web_view = std::move(*chat_view);
  state.ui_sender = sender;
  state.voice_engine_parts = [] {
    return speech::local_engine_parts(
        speech::SpeechSetup{}, speech::pulse_input_opener(), speech::pulse_audio_opener(),
        [] { return speech::open_system_voice(speech::pulse_audio_opener()); });
  };
  if (launcher_session) {
    // 21: the task-state reporter and the account workers, each with its own copy.
    const auto client = session::session_client(*launcher_session);
    state.task_state = session::start_task_running_sync(client);
    state.account_workers = session::start_account_workers(client, sender);
    state.account_worker = true;
    state.request_session = *launcher_session;
    state.launcher_session = std::move(launcher_session);
  }
  state.key_store = platform::folders::key_store();
  state.plugins_folder = launch.plugins.prepare_plugins_folder();
  if (state.plugins_folder) {
    launch.plugins.run_migrations(*state.plugins_folder, *profile);
    set_plugins_root(*state.orb_web_view->plugins_root, *state.plugins_folder);
    set_plugins_root(*state.chat_web_view->plugins_root, *state.plugins_folder);
  }

  // 19: the status item, and the main menu's keys.
  create_status_item(*main, state, launch.executable);
  install_main_menu(*main);

  // 25, 27: the global shortcuts: the user's orb shortcut, and the fixed one while a surface is
  // in effect; the chat window's events.
  if (launch.open_hotkeys) state.global_hotkeys = launch.open_hotkeys(*toolkit);
  install_hotkey_handler(*main, state);
  ops::register_user_hotkey(state, device_link::hotkeys::load(*profile).orb_background);
  ops::update_ambient_hotkey(state);
  attach_chat_window(*main, state);

  // 27: the chosen companion in the orb.
  attach_orb_panel(*main, state);
  show_chosen_companion(*main, state, /*plugin_change=*/false, /*force_reload=*/false);
  ops::update_status_tooltip(state);

  // 28-30: the opening decision, then the pages: the orb's only while it shows a companion.
  const bool chat_wanted =
      arguments->show_chat || config->first_enrollment ||
      (state.plugins_folder && launch.plugins.start_page_enabled(*state.plugins_folder));
  const bool hide_orb = chat_wanted && ops::ambient_surface_in_effect(state);
  if (state.orb_page_active) {
    if (auto failed = web::load_page(*state.orb_web_view)) return failure(*failed);
    if (hide_orb) {
      state.orb_hidden_for_ambient = true;
      hide_orb_panel(state);
    } else {
      state.orb_panel->order_front();
      state.orb_web_view->web_view->set_visible(true);
    }
  } else {
    hide_orb_panel(state);
  }
  if (chat_wanted) ops::show_chat_window(*main, state);

  // 32: the launcher's events, with copies of the sender and the session.
  std::optional<session::SessionClient> events_client;
  if (state.launcher_session) events_client = session::session_client(*state.launcher_session);
  spawn_worker([sender = sender, events_client, hooks = session::SubscriptionHooks::real()] {
    session::run_event_subscription(sender, events_client, hooks);
  });

  // 31, 33: install the state and run until the application terminates.
  main->install_app_state(std::move(state));
  toolkit->on_terminate_signal([weak = main->weak_from_this()] {
    if (auto held = weak.lock()) request_app_terminate(*held);
  });
  if (launch.on_started) launch.on_started(*main);
  toolkit->run();

  // The teardown (when the loop ended otherwise): the state leaves its slot, so late callbacks
  // find nothing.
  toolkit->on_terminate_signal({});
  shell_teardown(*main);
  return {};
}

std::string startup_alert_text(std::string_view code) {
  if (code == "tls_required") {
    return "区域服务地址必须使用 HTTPS，本机开发连接需要显式开发选项。";
  }
  if (code == "missing_config" || code == "config_unavailable") {
    return "请使用发行包中的启动入口或指定有效配置文件。";
  }
  if (code == "webview_runtime_unavailable") {
    return "系统 WebKit 视图组件不可用，请确认 macOS 系统版本为 13 及以上。";
  }
  return "桌面伙伴未能启动，请检查配置和运行时组件。";
}

void show_startup_alert(const Launch& launch, ToolkitPtr& toolkit, std::string_view code) {
  if (!toolkit && launch.open_toolkit) toolkit = launch.open_toolkit();
  if (!toolkit) return;
  toolkit->set_activation_policy(/*regular=*/true);
  (void)toolkit->run_alert(
      {.title = "Tavren · 启动诊断",
       .message = startup_alert_text(code) + "\n诊断代码：" + std::string(code),
       .style = platform::alert::Style::critical,
       .buttons = {}});
}

}  // namespace kesu::desktop_shell
