#include "desktop-shell/app/status_item.h"

#include <utility>

#include "base/text.h"
#include "desktop-shell/app/dispatch.h"
#include "desktop-shell/app/operations.h"
#include "desktop-shell/app/orb.h"
#include "desktop-shell/app/page_events.h"
#include "desktop-shell/app/startup.h"
#include "desktop-shell/plugins/folders.h"
#include "desktop-shell/session/account_workers.h"
#include "desktop-shell/session/launcher_ops.h"
#include "desktop-shell/web/web_view.h"

namespace kesu::desktop_shell {
namespace {

namespace fs = std::filesystem;
namespace pe = page_events;
using platform::status_menus::MenuItem;
using platform::status_menus::StatusClick;
using platform::status_menus::StatusItemSpec;
using Json = nlohmann::json;

constexpr std::string_view kProductName = "Tavren";
constexpr std::string_view kRemotePluginId = "vaxo.remote-control";

// The menu plugins' entries, plugin by plugin in listing order, at most the first 128.
std::vector<MenuEntry> menu_plugin_entries(const fs::path& plugins_dir) {
  std::vector<MenuEntry> entries;
  for (const auto& plugin : plugins::list_installed_plugins(plugins_dir)) {
    if (plugin.manifest.kind != PluginKind::Menu || !plugin.manifest.menu) continue;
    for (const auto& entry : plugin.manifest.menu->items) {
      if (entries.size() == kMaxMenuPluginEntries) return entries;
      entries.push_back(entry);
    }
  }
  return entries;
}

std::size_t connected_remote_peers(AppState& state) {
  if (!state.plugins_folder) return 0;
  const auto plugin = plugins::find_installed_plugin(*state.plugins_folder, kRemotePluginId);
  if (!plugin || plugin->manifest.kind != PluginKind::RemoteControl) return 0;
  const auto status = ops::load_remote_status(state.profile_dir);
  if (!status || !status->plugin_installed || !status->enabled) return 0;
  return status->connected_peers.size();
}

// The model of the status menu from the state; `menu_tasks` becomes the kept entries' tasks.
std::vector<MenuNode> current_menu(AppState& state) {
  MenuInputs in;
  in.menu_state = state.menu_state;
  std::vector<MenuEntry> entries;
  if (state.plugins_folder) entries = menu_plugin_entries(*state.plugins_folder);
  state.menu_tasks.clear();
  for (auto& entry : entries) {
    in.plugin_labels.push_back(std::move(entry.label));
    state.menu_tasks.push_back(std::move(entry.task));
  }
  in.remote_peers = connected_remote_peers(state);
  if (const auto surface = ops::effective_surface_spec(state)) {
    in.surface_in_effect = true;
    in.click_through_checked = surface->click_through && surface->opacity < 100;
  }
  in.orb_page_active = state.orb_page_active;
  in.account_ready = state.account_ready;
  return normalize_menu(status_menu_model(in));
}

platform::status_menus::Chosen menu_target(MainThread& main) {
  return [weak = main.weak_from_this()](std::int64_t tag) {
    if (auto held = weak.lock()) on_menu_command(*held, tag);
  };
}

void run_command(MainThread& main, AppState& state, std::int64_t tag) {
  using namespace menu_tags;
  if (tag == kOpenMain) {
    if (state.orb_page_failed && state.orb_page_active) {
      state.orb_page_failed = false;
      set_orb_fallback_drawn(false);
      if (state.orb_web_view && state.orb_web_view->web_view) {
        state.orb_web_view->web_view->set_visible(true);
      }
      if (state.orb_web_view) (void)web::load_page(*state.orb_web_view);
    }
    ops::show_chat_and_focus(main, state);
  } else if (tag == kToggleOrb) {
    if (state.orb_page_active) ops::toggle_orb_panel(main, state);
  } else if (tag == kRevokeRemote) {
    ops::revoke_all_remote_peers(state);
  } else if (tag == kClickThrough) {
    ops::toggle_ambient_mode(main, state);
  } else if (tag >= kFirstPluginEntry) {
    const auto i = static_cast<std::uint64_t>(tag - kFirstPluginEntry);
    if (i >= state.menu_tasks.size()) return;  // the list changed meanwhile
    ops::show_chat_and_focus(main, state);
    to_chat(state, pe::menu_task(state.menu_tasks[i]));
  } else if (state.menu_state) {
    const bool was_voice_only = voice_only_mode(state);
    const auto previous_mode = work_mode(state);
    if (auto outcome = menu_command_outcome(tag, *state.menu_state)) {
      apply_menu_outcome(main, state, was_voice_only, previous_mode, *outcome);
    }
  } else if (menu_command_waits_for_state(tag)) {
    state.pending_menu_command = tag;
  }
}

}  // namespace

StatusItemSpec status_item_image(const fs::path& executable) {
  StatusItemSpec spec{.pictures = {},
                      .icon_name = "sparkles",
                      .title = std::string(kProductName),
                      .tooltip = "Tavren · 尚未连接"};
  std::error_code error;
  const fs::path own = fs::canonical(executable, error);
  if (error) return spec;
  const fs::path resources = own.parent_path().parent_path() / "Resources";
  for (const auto& [name, is_template] :
       {std::pair{"StatusBarIconTemplate.png", true}, std::pair{"AppIcon.icns", false}}) {
    const fs::path path = resources / name;
    if (base::text::is_valid_utf8(path.native())) spec.pictures.push_back({path, is_template});
  }
  return spec;
}

void create_status_item(MainThread& main, AppState& state, const fs::path& executable) {
  state.status_item = main.toolkit().create_status_item(
      status_item_image(executable),
      {.clicked =
           [weak = main.weak_from_this()](StatusClick click) {
             if (auto held = weak.lock()) on_status_button_click(*held, click);
           },
       .menu_wanted =
           [weak = main.weak_from_this()] {
             auto held = weak.lock();
             return held ? exported_status_menu(*held) : std::nullopt;
           },
       .chosen = menu_target(main)});
}

void install_main_menu(MainThread& main) {
  (void)main.toolkit().install_main_menu(main_menu_items(), menu_target(main));
}

void on_status_button_click(MainThread& main, StatusClick click) {
  if (click.secondary || click.control) return show_status_menu(main);
  main.perform_or_defer({DeferredUiOp::Kind::show_chat});
}

std::optional<std::vector<MenuItem>> exported_status_menu(MainThread& main) {
  auto state = main.borrow_state();
  if (!state) return std::nullopt;
  return build_menu_items(current_menu(**state));
}

void show_status_menu(MainThread& main) {
  if (main.state_borrowed()) {
    main.post_deferred({DeferredUiOp::Kind::show_status_menu});
    return;
  }
  std::vector<MenuItem> items;
  {
    auto state = main.borrow_state();
    if (!state) return;
    items = build_menu_items(current_menu(**state));
  }
  // The state is let go first: the pop-up's own loop runs the chosen command at once.
  (void)main.toolkit().pop_up_menu(items, menu_target(main));
}

void on_menu_command(MainThread& main, std::int64_t tag) {
  if (tag >= 0) run_menu_command(main, tag);
}

void run_menu_command(MainThread& main, std::int64_t tag) {
  if (tag == menu_tags::kQuit) {
    ops::request_app_terminate_later(main);
    return;
  }
  if (main.state_borrowed()) {
    main.post_deferred({DeferredUiOp::Kind::menu_command, static_cast<std::uint64_t>(tag)});
    return;
  }
  auto state = main.borrow_state();
  if (!state) return;
  run_command(main, **state, tag);
}

void run_direct_operation(MainThread& main, const DeferredUiOp& op) {
  if (op.kind == DeferredUiOp::Kind::show_status_menu) show_status_menu(main);
  if (op.kind == DeferredUiOp::Kind::menu_command) {
    run_menu_command(main, static_cast<std::int64_t>(op.tag));
  }
}

Json build_presentation_event(const AppState& state, std::string_view status,
                              std::string_view label, bool connected) {
  return pe::presentation(status, label, connected, voice_only_mode(state), work_mode(state));
}

void rebuild_presentation_event(AppState& state) {
  const Json& last = state.connection_status;
  const auto text = [&last](const char* member, std::string_view fallback) {
    const auto found = last.find(member);
    return found != last.end() && found->is_string() ? found->get<std::string>()
                                                     : std::string(fallback);
  };
  const auto connected = last.find("connected");
  const bool is_connected = connected != last.end() && connected->is_boolean() &&
                            connected->get<bool>();
  state.connection_status = build_presentation_event(state, text("state", "offline"),
                                                     text("label", "尚未连接"), is_connected);
  if (state.orb_page_active && state.orb_web_view) {
    web::deliver_to_page(*state.orb_web_view, state.connection_status);
  }
}

void apply_menu_outcome(MainThread& main, AppState& state, bool was_voice_only,
                        const std::optional<std::string>& previous_mode,
                        const MenuOutcome& outcome) {
  if (outcome.inspect_actions) {
    bool shown = false;
    for (const Json& action : outcome.actions) {
      const auto type = action.is_object() ? action.find("type") : action.end();
      if (!action.is_object() || type == action.end() || !type->is_string() ||
          (*type != "menu_update_action" && *type != "focus_panel")) {
        continue;
      }
      state.modal_active = true;
      ops::reload_failed_chat_page(state);
      ops::show_chat_window(main, state);
      shown = true;
      break;
    }
    if (!shown) ops::show_chat_and_focus(main, state);
  }
  if (outcome.stop_speech) ops::interrupt_speech(state);
  for (const Json& action : outcome.actions) to_chat(state, action);
  const bool voice_only = voice_only_mode(state);
  const bool unchanged =
      (!previous_mode && !state.menu_state && !was_voice_only) ||
      (state.menu_state && previous_mode == state.menu_state->work_mode &&
       voice_only == was_voice_only);
  if (!unchanged) rebuild_presentation_event(state);
  if (!was_voice_only && voice_only && !outcome.inspect_actions && state.chat_window &&
      state.chat_window->visible()) {
    ops::hide_chat_window(main, state);
  }
}

namespace ops {

void update_status_tooltip(AppState& state) {
  const auto label = state.connection_status.find("label");
  const std::string text =
      std::string(kProductName) + " · " +
      (label != state.connection_status.end() && label->is_string() ? label->get<std::string>()
                                                                     : std::string("离线"));
  if (state.tooltip_text == text) return;
  state.tooltip_text = text;
  if (state.status_item) state.status_item->set_tooltip(text);
}

void run_pending_menu_command(MainThread& main, AppState& state) {
  if (!state.menu_state || !state.pending_menu_command) return;
  const std::int64_t tag = *std::exchange(state.pending_menu_command, std::nullopt);
  const bool was_voice_only = voice_only_mode(state);
  const auto previous_mode = work_mode(state);
  if (auto outcome = menu_command_outcome(tag, *state.menu_state)) {
    apply_menu_outcome(main, state, was_voice_only, previous_mode, *outcome);
  }
}

}  // namespace ops

void shell_teardown(MainThread& main) {
  if (main.teardown_started) return;
  main.teardown_started = true;
  std::optional<AppState> taken = main.take_app_state();
  if (!taken) return;
  AppState& state = *taken;
  // The latest input draft is saved; nothing else still queued matters now.
  for (auto& event : main.take_ui_events()) {
    const auto* page = std::get_if<ui_events::PageMessage>(&event);
    if (page && !page->from_orb && std::holds_alternative<message::DraftUpdate>(
                                       static_cast<const message::Kinds&>(page->message))) {
      dispatch_page_message(main, state, page->message, /*from_orb=*/false);
    }
  }
  // A login still waiting in the browser is cancelled.
  if (state.account_workers && state.account_workers->shared()->login_busy) {
    session::cancel_login_job(state.account_workers->shared()->client);
  }
  ops::stop_voice(state);
  save_orb_position(state);
  ops::unregister_hotkeys(state);
  state.status_item.reset();
  main.toolkit().on_screens_changed({});
  if (state.orb_panel) state.orb_panel->order_out();
  if (state.chat_window) state.chat_window->order_out();
  if (state.task_state) session::close_task_running(*state.task_state);
}

}  // namespace kesu::desktop_shell
