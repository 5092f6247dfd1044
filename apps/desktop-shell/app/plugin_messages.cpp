#include "desktop-shell/app/plugin_messages.h"

#include <type_traits>
#include <utility>
#include <vector>

#include "desktop-shell/app/external_url.h"
#include "desktop-shell/app/hotkeys.h"
#include "desktop-shell/app/operations.h"
#include "desktop-shell/app/orb.h"
#include "desktop-shell/app/page_events.h"
#include "desktop-shell/plugins/choices.h"
#include "desktop-shell/plugins/connectors.h"
#include "desktop-shell/plugins/file_seam.h"
#include "desktop-shell/plugins/install.h"
#include "desktop-shell/plugins/market.h"
#include "desktop-shell/plugins/official.h"
#include "desktop-shell/plugins/profile.h"
#include "desktop-shell/plugins/remote_files.h"
#include "desktop-shell/plugins/remote_view.h"
#include "desktop-shell/plugins/surfaces.h"
#include "desktop-shell/plugins/user_made.h"
#include "desktop-shell/plugins/validation.h"
#include "desktop-shell/plugins/view.h"
#include "desktop-shell/records/market_sources.h"
#include "desktop-shell/records/profile_export.h"
#include "platform/linux/file_keychain.h"

namespace kesu::desktop_shell::ops {
namespace {

namespace pe = page_events;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using Reason = std::optional<std::string>;

constexpr std::string_view kInstallPanelText = "选择插件文件夹（含 vaxo-plugin.json）";
constexpr std::string_view kCompanionPanelText = "选择一张图片做伙伴";
constexpr std::string_view kThemePanelText = "选择一张背景图片";
const std::vector<std::string> kPictureTypes{"png", "jpg", "jpeg", "gif", "bmp", "webp"};

// A key store that refuses everything: sealing then fails with the operation's own code.
class NoKeychain final : public platform::keychain::Keychain {
 public:
  std::expected<platform::keychain::CopyResult, std::string> copy_generic_password(
      std::string_view, std::string_view) override {
    return std::unexpected(std::string("key_store_unavailable"));
  }
  std::expected<platform::keychain::Status, std::string> add_generic_password(
      std::string_view, std::string_view, std::span<const std::uint8_t>) override {
    return std::unexpected(std::string("key_store_unavailable"));
  }
  std::expected<platform::keychain::Status, std::string> delete_generic_password(
      std::string_view, std::string_view) override {
    return std::unexpected(std::string("key_store_unavailable"));
  }
};

template <class T>
Reason reason_of(const std::expected<T, std::string>& outcome) {
  if (outcome) return std::nullopt;
  return outcome.error();
}

// The surface choice and adjustments in effect go; the chat shows the stored state again.
void surface_reset(AppState& state) {
  drop_effective_surface(state);
  state.input_focused = false;
  state.pointer_over_interactive = false;
}

void surface_follow_up(MainThread& main, AppState& state) {
  apply_chat_appearance(main, state);
  update_ambient_hotkey(state);
  send_surface_state(state);
}

void apply_chosen_companion(MainThread& main, AppState& state, bool force_reload) {
  show_chosen_companion(main, state, /*plugin_change=*/true, force_reload);
}

void stop_remote_watch(AppState& state) {
  ++state.remote_watch_generation;
  ++*state.remote_watch_shared;
  state.remote_watch_running = false;
}

// The page's picture or folder; none when cancelled.
std::optional<fs::path> open_panel(MainThread& main, bool folder, std::string_view text) {
  auto chosen =
      main.toolkit().choose_path(folder, std::string(text), folder ? std::vector<std::string>{}
                                                                   : kPictureTypes);
  if (!chosen || chosen->empty()) return std::nullopt;
  return fs::path(*chosen);
}

// "file://" and the path with every byte outside the unreserved set and "/" percent-encoded.
std::string file_url(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (const unsigned char c : path.native()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

// A word as the user must see it: as it is when it holds only visible characters, else quoted
// with JSON's escapes, so a space, a quote or a line break cannot hide what will run.
std::string shown_word(std::string_view word) {
  bool plain = !word.empty();
  for (const unsigned char c : word) {
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\') plain = false;
  }
  if (plain) return std::string(word);
  return Json(std::string(word)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A name as the user must see it: as it is, or JSON-quoted when it holds a control character.
std::string shown_text(std::string_view text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
  }
  return std::string(text);
}

// Chooses the plugin or the built-in companion or theme of `plugin_choose`.
void plugin_choose(MainThread& main, AppState& state, const fs::path& plugins,
                   const message::PluginChoose& m) {
  if (m.kind == "surface") {
    Reason reason;
    if (m.builtin) {
      reason = "plugin_not_installed";  // there are no built-in surfaces
    } else {
      std::optional<std::string_view> id;
      if (m.id) id = *m.id;
      reason = reason_of(plugins::choose_surface(plugins, state.profile_dir, id));
    }
    surface_reset(state);
    send_plugin_result(state, "choose", reason);
    surface_follow_up(main, state);
    return;
  }
  if (m.kind == "companion" && m.builtin == "default") {
    const auto chosen = plugins::choose_default_companion(plugins);
    send_plugin_result(state, "choose", reason_of(chosen));
    if (chosen) apply_chosen_companion(main, state, /*force_reload=*/true);
    return;
  }
  const bool companion = m.kind == "companion";
  std::optional<std::string_view> id, builtin;
  if (m.id) id = *m.id;
  if (m.builtin) builtin = *m.builtin;
  const auto chosen = plugins::choose_plugin(
      plugins, companion ? PluginKind::Companion : PluginKind::Theme, id, builtin);
  send_plugin_result(state, "choose", reason_of(chosen));
  if (companion) {
    if (chosen) apply_chosen_companion(main, state, /*force_reload=*/false);
  } else {
    send_theme(state);
  }
}

void plugin_step_aside(MainThread& main, AppState& state, const fs::path& plugins, bool enabled) {
  const auto stored = plugins::set_step_aside(plugins, enabled);
  if (!enabled) {
    const bool was_ended = state.work_state == WorkState::ended;
    state.work_state = WorkState::ended;
    const bool voice_only =
        state.menu_state && state.menu_state->read_aloud && state.menu_state->voice_only;
    if (!was_ended && !voice_only) show_chat_and_focus(main, state);
  }
  send_plugin_result(state, "step_aside", reason_of(stored));
}

void plugin_install(MainThread& main, AppState& state, const fs::path& plugins) {
  Reason reason = "cancelled";
  bool installed = false;
  if (const auto picked = open_panel(main, /*folder=*/true, kInstallPanelText)) {
    const auto manifest = plugins::install_plugin_from_folder(plugins, *picked);
    reason = reason_of(manifest);
    if (manifest) {
      const plugins::InstalledPlugin plugin{*manifest, plugins / manifest->id};
      reason = reason_of(plugins::mark_ambient_surface_installed(state.profile_dir, plugin));
      installed = true;
    }
  }
  drop_effective_surface(state);
  send_plugin_result(state, "install", reason);
  if (installed && !reason) apply_chosen_companion(main, state, /*force_reload=*/true);
  apply_chat_appearance(main, state);
  update_ambient_hotkey(state);
  send_theme(state);
  send_surface_state(state);
}

void plugin_remove(MainThread& main, AppState& state, const fs::path& plugins,
                   const message::PluginRemove& m) {
  const bool remote_plugin = m.id == plugins::kRemoteControlPluginId;
  auto removed = plugins::remove_plugin(plugins, m.id);
  if (removed) {
    const auto keychain = open_keychain(state.key_store);
    removed = plugins::forget_plugin_state(*keychain, state.profile_dir, m.id, remote_plugin);
  }
  surface_reset(state);
  send_plugin_result(state, "remove", reason_of(removed));
  apply_chosen_companion(main, state, /*force_reload=*/false);
  apply_chat_appearance(main, state);
  update_ambient_hotkey(state);
  send_theme(state);
  send_surface_state(state);
  if (remote_plugin) {
    stop_remote_watch(state);
    send_remote_control_state(state);
  }
}

void plugin_create_companion(MainThread& main, AppState& state, const fs::path& plugins,
                             const message::PluginCreateCompanion& m) {
  Reason reason = "cancelled";
  if (const auto picture = open_panel(main, /*folder=*/false, kCompanionPanelText)) {
    const auto made = plugins::create_companion_from_picture(plugins, m.name, *picture, m.whole);
    reason = reason_of(made);
    if (made) {
      reason = reason_of(
          plugins::choose_created_companion(plugins, {*made, plugins / made->id}));
    }
  }
  send_plugin_result(state, "create_companion", reason);
  if (!reason) apply_chosen_companion(main, state, /*force_reload=*/true);
}

void plugin_create_theme(MainThread& main, AppState& state, const fs::path& plugins,
                         const message::PluginCreateTheme& m) {
  std::optional<fs::path> picture;
  if (m.picture) {
    picture = open_panel(main, /*folder=*/false, kThemePanelText);
    if (!picture) {
      send_plugin_result(state, "create_theme", "cancelled");
      send_theme(state);
      return;
    }
  }
  const auto made =
      plugins::create_theme_plugin(plugins, m.name, m.base, m.accent, picture, m.tint, m.blur);
  Reason reason = reason_of(made);
  if (made) reason = reason_of(plugins::choose_created_theme(plugins, {*made, plugins / made->id}));
  send_plugin_result(state, "create_theme", reason);
  send_theme(state);
}

// Whether the user lets this connector run: only the first button ("启用") goes on.
bool user_allows_connector(MainThread& main, std::string_view name, const Connector& connector) {
  const auto answer = main.toolkit().run_alert(connector_confirmation(name, connector));
  return answer && *answer == 0;
}

void plugin_connector_add(MainThread& main, AppState& state, const fs::path& plugins,
                          const message::PluginConnectorAdd& m) {
  const std::string name = plugins::clean_display_name(m.name, plugins::kDefaultConnectorName);
  if (!user_allows_connector(main, name, m.connector)) {
    send_plugin_result(state, "connector_add", "cancelled");
    return;
  }
  plugins::ConnectorAddRequest request{.id = m.id,
                                       .name = m.name,
                                       .author = m.author.value_or(""),
                                       .description = m.description.value_or(""),
                                       .version = m.version.value_or("1.0.0"),
                                       .connector = m.connector,
                                       .secrets = {}};
  for (const auto& [secret, value] : m.secrets) {
    request.secrets.emplace(secret, base::SecretString::from(value));
  }
  const auto keychain = open_keychain(state.key_store);
  const auto added = plugins::add_connector_plugin(plugins, *keychain, std::move(request));
  send_plugin_result(state, "connector_add", reason_of(added));
}

void plugin_connector_enable(MainThread& main, AppState& state, const fs::path& plugins,
                             const message::PluginConnectorEnable& m) {
  if (m.enabled) {
    // Switching on asks first; a plugin that is missing or of another kind is refused by the
    // store without a question.
    const auto found = plugins::find_installed_plugin(plugins, m.id);
    if (found && found->manifest.kind == PluginKind::Connector && found->manifest.connector &&
        !user_allows_connector(main, found->manifest.name, *found->manifest.connector)) {
      send_plugin_result(state, "connector_enable", "cancelled");
      return;
    }
  }
  send_plugin_result(state, "connector_enable",
                     reason_of(plugins::set_connector_enabled(plugins, m.id, m.enabled)));
}

template <class M>
plugins::EntryTexts entry_of(const M& m) {
  return {.id = m.id,
          .name = m.name,
          .version = m.version,
          .author = m.author,
          .description = m.description};
}

void profile_export(AppState& state, const fs::path& plugins) {
  const auto profile = plugins::collect_profile_export(plugins, state.profile_dir);
  const std::string text = encode_profile_export(profile);
  if (text.empty()) {
    send_plugin_result(state, "profile_export", "profile_export_failed");
    return;
  }
  to_chat(state, pe::plugin_profile_export(profile_export_to_json(profile), text));
  send_plugin_result(state, "profile_export", std::nullopt);
}

void profile_import(MainThread& main, AppState& state, const fs::path& plugins,
                    const message::PluginProfileImport& m) {
  const auto summary = plugins::import_profile(plugins, state.profile_dir, m.json);
  surface_reset(state);
  if (!summary) {
    send_plugin_result(state, "profile_import", summary.error());
    surface_follow_up(main, state);
    return;
  }
  Json event = pe::plugin_result("profile_import", true, "");
  event["summary"] = import_result_to_json(*summary);
  to_chat(state, event);
  send_plugins_view(state);
  send_market_sources(state);
  send_theme(state);
  apply_chat_appearance(main, state);
  update_ambient_hotkey(state);
  send_surface_state(state);
  send_remote_control_state(state);
}

// The pending request of that session while the agent's status is current (plugin installed,
// switched on, the configuration's epoch) and the request unexpired.
std::optional<device_link::remote::PendingSasRequest> pending_request(
    platform::keychain::Keychain& keychain, const AppState& state, std::string_view session_id) {
  const auto config = plugins::load_remote_config(keychain, state.profile_dir, state.device_id);
  const auto status = plugins::load_remote_status(state.profile_dir);
  if (!status || !status->plugin_installed || !status->enabled ||
      status->revocation_epoch != config.revocation_epoch || !status->pending_sas ||
      status->pending_sas->session_id != session_id ||
      status->pending_sas->expires_at_ms <= plugins::file_seam::now_ms()) {
    return std::nullopt;
  }
  return status->pending_sas;
}

void remote_confirm_sas(MainThread& main, AppState& state, const fs::path& plugins,
                        const message::RemoteControlConfirmSas& m) {
  const auto keychain = open_keychain(state.key_store);
  plugins::RemoteSaved saved;
  if (!m.approve) {
    saved = plugins::confirm_remote_sas(*keychain, plugins, state.profile_dir, state.device_id,
                                        m.session_id, false);
  } else if (!plugins::remote_plugin_installed(plugins)) {
    saved = std::unexpected(std::string("plugin_not_installed"));
  } else if (const auto pending = plugins::is_remote_session_id(m.session_id)
                                      ? pending_request(*keychain, state, m.session_id)
                                      : std::nullopt;
             !pending) {
    saved = std::unexpected(std::string("remote_session_invalid"));
  } else {
    // A page alone never approves a pairing: the user sees the code and the device here.
    const auto answer =
        main.toolkit().run_alert(sas_confirmation(pending->peer_label, pending->sas_code));
    const bool allowed = answer && *answer == 0;
    saved = plugins::confirm_remote_sas(*keychain, plugins, state.profile_dir, state.device_id,
                                        m.session_id, allowed, pending->peer_id);
  }
  send_plugin_result(state, "remote_confirm_sas", reason_of(saved));
  send_remote_control_state(state);
  if (saved) decide_remote_watch(state);
}

// The kinds that need the plugins folder, with it.
void with_plugins_folder(MainThread& main, AppState& state, const fs::path& plugins,
                         const Message& message) {
  std::visit(
      [&]<class T>(const T& m) {
        const auto keychain = [&] { return open_keychain(state.key_store); };
        if constexpr (std::is_same_v<T, message::PluginsRead>) {
          drop_effective_surface(state);
          request_plugins_view(state);
        } else if constexpr (std::is_same_v<T, message::PluginChoose>) {
          plugin_choose(main, state, plugins, m);
        } else if constexpr (std::is_same_v<T, message::PluginVoice>) {
          const auto stored = plugins::set_voice_enabled(plugins, m.enabled);
          if (!m.enabled) stop_voice(state);
          send_plugin_result(state, "voice", reason_of(stored));
        } else if constexpr (std::is_same_v<T, message::PluginStepAside>) {
          plugin_step_aside(main, state, plugins, m.enabled);
        } else if constexpr (std::is_same_v<T, message::PluginStartPage>) {
          send_plugin_result(state, "start_page",
                             reason_of(plugins::set_start_page(plugins, m.enabled)));
        } else if constexpr (std::is_same_v<T, message::PluginInstall>) {
          plugin_install(main, state, plugins);
        } else if constexpr (std::is_same_v<T, message::PluginRemove>) {
          plugin_remove(main, state, plugins, m);
        } else if constexpr (std::is_same_v<T, message::PluginCreateCompanion>) {
          plugin_create_companion(main, state, plugins, m);
        } else if constexpr (std::is_same_v<T, message::PluginCreateTheme>) {
          plugin_create_theme(main, state, plugins, m);
        } else if constexpr (std::is_same_v<T, message::PluginsOpenFolder>) {
          open_url_in_workspace(file_url(plugins));
        } else if constexpr (std::is_same_v<T, message::PluginConnectorAdd>) {
          plugin_connector_add(main, state, plugins, m);
        } else if constexpr (std::is_same_v<T, message::PluginConnectorEnable>) {
          plugin_connector_enable(main, state, plugins, m);
        } else if constexpr (std::is_same_v<T, message::MarketInstallTheme>) {
          send_plugin_result(state, "market_install_theme",
                             reason_of(plugins::market_install_theme(plugins, entry_of(m), m.theme)));
          send_theme(state);
        } else if constexpr (std::is_same_v<T, message::MarketInstallMenu>) {
          send_plugin_result(state, "market_install_menu",
                             reason_of(plugins::market_install_menu(plugins, entry_of(m), m.menu)));
        } else if constexpr (std::is_same_v<T, message::MarketInstallRemoteControl>) {
          send_plugin_result(state, "market_install_remote_control",
                             reason_of(plugins::market_install_remote_control(
                                 plugins, entry_of(m), m.remote_control)));
          send_remote_control_state(state);
        } else if constexpr (std::is_same_v<T, message::MarketInstallSurface>) {
          const auto installed =
              plugins::market_install_surface(plugins, state.profile_dir, entry_of(m), m.surface);
          surface_reset(state);
          send_plugin_result(state, "market_install_surface", reason_of(installed));
          surface_follow_up(main, state);
        } else if constexpr (std::is_same_v<T, message::MarketInstallCompanion>) {
          const auto installed = plugins::market_install_companion(plugins, m.id);
          send_plugin_result(state, "market_install_companion", reason_of(installed));
          if (installed) apply_chosen_companion(main, state, /*force_reload=*/true);
        } else if constexpr (std::is_same_v<T, message::PluginProfileExport>) {
          profile_export(state, plugins);
        } else if constexpr (std::is_same_v<T, message::PluginProfileImport>) {
          profile_import(main, state, plugins, m);
        } else if constexpr (std::is_same_v<T, message::RemoteControlSetEnabled>) {
          const auto saved = plugins::set_remote_control_enabled(
              *keychain(), plugins, state.profile_dir, state.device_id, m.enabled);
          send_plugin_result(state, "remote_set_enabled", reason_of(saved));
          send_remote_control_state(state);
          if (!m.enabled) {
            stop_remote_watch(state);
          } else if (saved) {
            decide_remote_watch(state);
          }
        } else if constexpr (std::is_same_v<T, message::RemoteControlCreatePairQr>) {
          const auto saved = plugins::request_remote_pairing(*keychain(), plugins,
                                                             state.profile_dir, state.device_id);
          send_plugin_result(state, "remote_create_pair_qr", reason_of(saved));
          send_remote_control_state(state);
          if (saved) decide_remote_watch(state);
        } else if constexpr (std::is_same_v<T, message::RemoteControlConfirmSas>) {
          remote_confirm_sas(main, state, plugins, m);
        }
      },
      static_cast<const message::Kinds&>(message));
}

}  // namespace

std::unique_ptr<platform::keychain::Keychain> open_keychain(
    const std::optional<std::filesystem::path>& folder) {
  if (!folder || folder->empty()) return std::make_unique<NoKeychain>();
  return std::make_unique<platform::keychain::FileKeychain>(*folder);
}

RemoteReads remote_reads(const std::optional<std::filesystem::path>& key_store) {
  return {.config_enabled =
              [key_store](const fs::path& profile, const std::string& device_id) {
                return plugins::load_remote_config(*open_keychain(key_store), profile, device_id)
                    .enabled;
              },
          .view = [key_store](bool installed, const fs::path& profile,
                              const std::string& device_id) {
            return plugins::build_remote_control_view(*open_keychain(key_store), installed,
                                                      profile, device_id);
          }};
}

platform::alert::Alert connector_confirmation(std::string_view name, const Connector& connector) {
  std::string what;
  if (connector.transport == "stdio") {
    what = "它会在这台电脑上运行下面的命令：\n" + shown_word(connector.command.value_or(""));
    for (const auto& arg : connector.args) what += " " + shown_word(arg);
  } else if (connector.transport == "http") {
    what = "它会连接这个地址：\n" + shown_word(connector.url.value_or(""));
  } else if (connector.transport == "builtin") {
    what = "它会启用内置工具：\n" + shown_word(connector.command.value_or(""));
  } else {
    what = "传输方式：" + shown_word(connector.transport);
  }
  return {.title = "启用连接器 " + shown_text(name) + "？",
          .message = "连接方式：" + shown_word(connector.transport) + "\n" + what +
                     "\n\n只在你信任这个连接器时选择“启用”。",
          .style = platform::alert::Style::warning,
          .buttons = {"启用", "取消"}};
}

platform::alert::Alert sas_confirmation(std::string_view peer_label, std::string_view sas_code) {
  return {.title = "允许 " + shown_text(peer_label) + " 远程控制这台电脑？",
          .message = "请确认手机上显示的配对码与下面一致：\n" + shown_text(sas_code) +
                     "\n\n不一致时请选择“拒绝”。",
          .style = platform::alert::Style::warning,
          .buttons = {"允许", "拒绝"}};
}

void send_plugin_result(AppState& state, std::string_view action, const Reason& reason) {
  to_chat(state, pe::plugin_result(action, !reason, reason.value_or("")));
  send_plugins_view(state);
}

namespace {

Json no_plugins_view() {
  return {{"type", "plugins"},
          {"plugins", Json::array()},
          {"choice", Json::object()},
          {"folder_available", false}};
}

}  // namespace

void send_plugins_view(AppState& state) {
  ++state.plugins_generation;
  if (!state.plugins_folder) return to_chat(state, no_plugins_view());
  Json view = plugins::build_plugins_view(*state.plugins_folder, state.profile_dir);
  view["type"] = "plugins";
  view["folder_available"] = true;
  to_chat(state, view);
}

void request_plugins_view(AppState& state) {
  const std::uint64_t generation = ++state.plugins_generation;
  if (!state.plugins_folder) return to_chat(state, no_plugins_view());
  if (!state.ui_sender) return;
  spawn_worker([plugins = *state.plugins_folder, profile = state.profile_dir, generation,
                sender = *state.ui_sender] {
    check_plugin_folder(plugins, profile, generation, sender);
  });
}

void send_market_sources(AppState& state) {
  to_chat(state, pe::market_sources(market_sources_to_json(
                     plugins::load_market_sources(state.profile_dir))));
}

void send_remote_control_state(AppState& state) {
  ++state.remote_view_generation;
  const bool installed =
      state.plugins_folder && plugins::remote_plugin_installed(*state.plugins_folder);
  Json view = plugins::build_remote_control_view(*open_keychain(state.key_store), installed,
                                                 state.profile_dir, state.device_id);
  view["type"] = "remote_control_state";
  to_chat(state, view);
}

void refresh_remote_control_state(AppState& state) {
  const std::uint64_t generation = ++state.remote_view_generation;
  if (!state.ui_sender) return;
  spawn_worker([plugins = state.plugins_folder, profile = state.profile_dir,
                device = state.device_id, generation, reads = remote_reads(state.key_store),
                sender = *state.ui_sender] {
    build_remote_view_off_main(plugins, profile, device, generation, /*update_watch=*/true, reads,
                               sender);
  });
}

void decide_remote_watch(AppState& state) {
  if (!state.plugins_folder || !plugins::remote_plugin_installed(*state.plugins_folder)) {
    stop_remote_watch(state);
    return;
  }
  const std::uint64_t generation = ++state.remote_watch_generation;
  if (!state.ui_sender) return;
  spawn_worker([plugins = *state.plugins_folder, profile = state.profile_dir,
                device = state.device_id, generation, reads = remote_reads(state.key_store),
                sender = *state.ui_sender] {
    check_remote_plugin(plugins, profile, device, generation, reads, sender);
  });
}

void set_remote_watch(AppState& state, bool on) {
  ++state.remote_watch_generation;
  if (!on) {
    stop_remote_watch(state);
    return;
  }
  if (state.remote_watch_running || !state.ui_sender) return;
  state.remote_watch_running = true;
  RemoteWatch watch{.counter = state.remote_watch_shared,
                    .started_with = ++*state.remote_watch_shared,
                    .config = state.profile_dir / plugins::kRemoteConfigFile,
                    .ticket = state.profile_dir / plugins::kRemoteTicketFile,
                    .status = state.profile_dir / plugins::kRemoteStatusFile,
                    .manifest = std::nullopt,
                    .ticket_stamp = {},
                    .status_stamp = {}};
  if (state.plugins_folder) {
    watch.manifest =
        *state.plugins_folder / plugins::kRemoteControlPluginId / plugins::kManifestFile;
  }
  watch.ticket_stamp = file_stamp(watch.ticket);
  watch.status_stamp = file_stamp(watch.status);
  spawn_worker([watch = std::move(watch), sender = *state.ui_sender] {
    watch_remote_files(watch, sender);
  });
}

void revoke_all_remote_peers(AppState& state) {
  const auto saved = plugins::revoke_all_remote_config(*open_keychain(state.key_store),
                                                       state.profile_dir, state.device_id);
  send_plugin_result(state, "remote_revoke_all", reason_of(saved));
  refresh_remote_control_state(state);
}

void handle_plugin_message(MainThread& main, AppState& state, const Message& message) {
  std::visit(
      [&]<class T>(const T& m) {
        if constexpr (std::is_same_v<T, message::MarketSourcesRead>) {
          send_market_sources(state);
        } else if constexpr (std::is_same_v<T, message::MarketSourcesSave>) {
          send_plugin_result(state, "market_sources_save",
                             reason_of(plugins::save_market_sources(state.profile_dir, m.sources)));
          send_market_sources(state);
        } else if constexpr (std::is_same_v<T, message::RemoteControlRead>) {
          refresh_remote_control_state(state);
        } else if constexpr (std::is_same_v<T, message::RemoteControlSetSlug>) {
          send_plugin_result(state, "remote_set_slug",
                             reason_of(plugins::set_remote_slug(*open_keychain(state.key_store),
                                                                state.profile_dir,
                                                                state.device_id, m.slug)));
          send_remote_control_state(state);
        } else if constexpr (std::is_same_v<T, message::RemoteControlRevokePeer>) {
          send_plugin_result(
              state, "remote_revoke_peer",
              reason_of(plugins::revoke_remote_peer(*open_keychain(state.key_store),
                                                    state.profile_dir, state.device_id,
                                                    m.peer_id)));
          send_remote_control_state(state);
        } else if constexpr (std::is_same_v<T, message::RemoteControlRevokeAll>) {
          revoke_all_remote_peers(state);
        } else if (!state.plugins_folder) {
          send_plugin_result(state, "unavailable", "plugin_folder_unavailable");
        } else {
          with_plugins_folder(main, state, *state.plugins_folder, message);
        }
      },
      static_cast<const message::Kinds&>(message));
}

}  // namespace kesu::desktop_shell::ops
