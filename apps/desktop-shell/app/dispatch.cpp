#include "desktop-shell/app/dispatch.h"

#include <type_traits>
#include <utility>

#include "desktop-shell/app/operations.h"
#include "desktop-shell/app/page_events.h"
#include "desktop-shell/app/voice.h"
#include "desktop-shell/records/drafts.h"
#include "desktop-shell/session/update_replies.h"
#include "device-link/hotkeys.h"
#include "platform/linux/folders.h"

namespace kesu::desktop_shell {
namespace {

namespace pe = page_events;
using Json = nlohmann::json;

template <class T, class V>
struct KindIndex;
template <class T, class... Ts>
struct KindIndex<T, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<T, Ts>...};
    for (std::size_t i = 0; i < sizeof...(Ts); ++i) {
      if (same[i]) return i;
    }
    return sizeof...(Ts);
  }();
};
template <class T>
constexpr std::size_t kind_of = KindIndex<T, message::Kinds>::value;

void to_orb(AppState& state, const Json& event) {
  if (state.orb_web_view) web::deliver_to_page(*state.orb_web_view, event);
}

// Builds the orb's presentation with the current menu state's values and keeps it.
void set_connection_status(AppState& state, std::string_view status, std::string_view label,
                           bool connected) {
  state.connection_status =
      pe::presentation(status, label, connected, voice_only_mode(state), work_mode(state));
}

void deliver_connection_status(AppState& state) {
  if (state.orb_page_active) to_orb(state, state.connection_status);
}

// Lets the waiting show request through: allowed from now on, the request taken and replayed.
void allow_chat_show(MainThread& main, AppState& state) {
  state.chat_show_allowed = true;
  const PendingShow taken = std::exchange(state.pending_chat_show, PendingShow::none);
  state.show_delay_armed = false;
  ops::apply_chat_appearance(main, state);
  ops::replay_chat_show(main, state, taken);
}

std::optional<std::string> optional_text(const Json& reply, const char* member) {
  const auto found = reply.find(member);
  if (found == reply.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The update_result of the launcher's validated answer, with the notice re-read for its version.
Json update_result_of(const Json& reply) {
  const session::UpdateReply mapped{.update_text = optional_text(reply, "update_text").value_or(""),
                                    .reason = optional_text(reply, "reason"),
                                    .version = optional_text(reply, "version"),
                                    .status = optional_text(reply, "status").value_or("")};
  const auto cache = platform::folders::update_cache();
  const auto notice = cache ? read_update_notice(*cache) : std::nullopt;
  return pe::update_result(mapped.status, mapped.reason,
                           session::update_result_version(mapped, notice), mapped.update_text);
}

// Page start.

void orb_ready(MainThread& main, AppState& state) {
  const bool had_failed = std::exchange(state.orb_page_failed, false);
  ops::redraw_orb_native(state);
  if (had_failed && state.orb_page_active && !state.orb_hidden_for_ambient && state.orb_web_view &&
      state.orb_web_view->web_view) {
    state.orb_web_view->web_view->set_visible(true);
  }
  (void)main;
  deliver_connection_status(state);
}

void chat_ready(MainThread& main, AppState& state) {
  ++state.watchdog_counter;
  state.chat_page_failed = false;
  state.chat_page_ready = true;
  state.watchdog_armed = false;
  state.reload_attempts = 0;
  ++state.reload_generation;

  state.chat_show_allowed = true;
  const PendingShow taken = std::exchange(state.pending_chat_show, PendingShow::none);
  state.show_delay_armed = false;

  ops::drop_effective_surface(state);
  state.modal_active = false;
  state.input_focused = false;
  state.pointer_over_interactive = false;
  ops::apply_chat_appearance(main, state);

  // A show-and-focus request sends the surface state itself.
  if (taken != PendingShow::show_and_focus) ops::send_surface_state(state);
  ops::replay_chat_show(main, state, taken);
  ops::update_orb_for_ambient(main, state);

  ops::set_hotkey_capture(state, false);

  state.voice_engine_wanted = false;
  state.menu_state.reset();
  ops::set_task_running(state, false);
  ops::pause_voice(state);
  state.voice_generation = 0;
  state.runtime_id.reset();

  ++state.session_generation;
  if (state.account_worker) ops::reset_account_workers(state);

  bool restored = false;
  if (state.draft_store) {
    if (auto draft = load_input_draft(*state.draft_store)) {
      std::optional<std::string_view> text;
      if (*draft) text = (*draft)->view();
      to_chat(state, pe::draft_restore(text));
      restored = true;
    }
  }
  if (!restored) to_chat(state, pe::draft_status(false));

  std::optional<std::string> token;
  if (state.app_token) token = std::string(state.app_token->view());
  state.app_token.reset();
  std::optional<std::string_view> token_view;
  if (token) token_view = *token;
  to_chat(state, pe::bootstrap(token_view, state.account_worker, state.first_enrollment));

  if (state.stored_update_notice) to_chat(state, pe::update_notice(*state.stored_update_notice));
  if (state.device_status) {
    to_chat(state,
            pe::device_status_notice(state.device_status->status, state.device_status->reason));
  }

  ops::send_theme(state);
  ++state.plugins_generation;
  ++state.remote_view_generation;
  ops::decide_remote_watch(state);
}

// Assistant session and menu.

void presentation(MainThread& main, AppState& state, const message::Presentation& m) {
  if (!state.voice_engine_wanted) {
    const bool id_changed = state.runtime_id && state.runtime_id != m.runtime_id;
    if (m.state == "completed" || m.state == "thread_ended" || m.connected) {
      if (id_changed) ops::pause_voice(state);
    } else {
      ops::pause_voice(state);
    }
  }
  state.runtime_id = m.runtime_id;
  set_connection_status(state, m.state, m.label, m.connected);
  deliver_connection_status(state);
  ops::update_status_tooltip(state);
  ops::set_task_running(state, m.task == "operation_running" || m.task == "task_active");
  ops::apply_work_state(main, state, m.task);
}

void session_reset(MainThread& main, AppState& state) {
  ops::set_task_running(state, false);
  ops::pause_voice(state);
  state.runtime_id.reset();
  ops::apply_work_state(main, state, std::nullopt);
  set_connection_status(state, "offline", pe::kSessionResetLabel, false);
  deliver_connection_status(state);
  ops::update_status_tooltip(state);
}

void menu_state(MainThread& main, AppState& state, const message::MenuState& m) {
  const bool had = state.menu_state.has_value();
  const bool was_voice_only = voice_only_mode(state);
  const auto old_mode = work_mode(state);
  state.menu_state = m;
  const bool voice_only = voice_only_mode(state);
  if (!had || old_mode != m.work_mode || was_voice_only != voice_only) {
    state.connection_status["voiceOnly"] = voice_only;
    state.connection_status["workMode"] = m.work_mode;
    to_orb(state, state.connection_status);
  }
  if (voice_only && !was_voice_only && state.chat_window && state.chat_window->visible()) {
    ops::hide_chat_window(main, state);
  }
  ops::run_pending_menu_command(main, state);
}

// Voice.

void voice_session(AppState& state, const message::VoiceSession& m) {
  if (m.generation <= state.voice_generation) return;
  state.voice_generation = m.generation;
  if (m.enabled) {
    to_chat(state, pe::voice_status(m.generation, "starting", ""));
    ops::start_voice_engine(state);
    state.voice_listen_wanted = true;
    if (state.voice_mailbox) (void)ops::push_listen(state);
  } else {
    ops::stop_reading(state);
    state.voice_listen_wanted = false;
    if (state.voice_mailbox) (void)ops::push_pause(state);
    to_chat(state, pe::voice_status(m.generation, "off", ""));
  }
}

void voice_engine(AppState& state, const message::VoiceEngine& m) {
  if (m.generation < state.voice_generation) return;
  state.voice_engine_wanted = true;
  state.voice_generation = m.generation;
  if (m.enabled) {
    ops::start_voice_engine(state);
    if (state.voice_mailbox) {
      to_chat(state, pe::voice_status(m.generation, state.voice_state_text, ""));
    }
  } else {
    ops::stop_reading(state);
    ops::stop_voice(state);
  }
}

void refuse_reply(AppState& state, const message::VoiceReply& m, std::string_view reason) {
  ops::record_voice_failure(state, reason);
  to_chat(state, pe::voice_status(m.generation, "ready", reason, m.record_id));
}

void voice_reply(AppState& state, const message::VoiceReply& m) {
  if (m.generation != state.voice_generation) return refuse_reply(state, m, "voice_reply_stale");
  if (state.recent_reply_ids.contains(m.record_id)) {
    return refuse_reply(state, m, "voice_reply_duplicate");
  }
  if (state.voice_state_text == "speaking") return refuse_reply(state, m, "voice_busy");
  state.recent_reply_ids.insert(m.record_id);
  state.pending_reply_record_id = m.record_id;
  state.voice_speaking = false;
  ops::start_voice_engine(state);
  if (!state.voice_mailbox) return;
  if (!ops::push_speak(state, m.text)) {
    state.pending_reply_record_id.reset();
    state.voice_speaking = false;
    refuse_reply(state, m, "voice_busy");
  }
}

// Launcher operations.

void auth_request(AppState& state, const message::AuthRequest& m) {
  if (m.operation == "cancel_login") {
    if (!state.launcher_session) {
      to_chat(state, pe::auth_unavailable(m.request_id));
    } else {
      ops::cancel_login_worker(state, m);
    }
    return;
  }
  if (m.operation != "renew" && m.operation != "session") ops::pause_voice(state);
  if (!state.account_worker || !ops::queue_account_operation(state, m)) {
    to_chat(state, pe::auth_unavailable(m.request_id));
  }
}

void update_request(AppState& state) {
  if (state.update_busy) return to_chat(state, pe::update_busy());
  if (state.request_session) {
    state.update_busy = true;
    ops::check_update_worker(state);
    return;
  }
  to_chat(state, pe::update_result("failed", "update_operation_unconfirmed", std::nullopt,
                                   pe::kUpdateUnconfirmedText));
}

void update_cancel(AppState& state) {
  if (state.request_session) return ops::cancel_update_worker(state);
  to_chat(state, pe::update_result("failed", "update_cancel_channel_unavailable", std::nullopt,
                                   pe::kUpdateCancelUnavailableText));
}

void start_device_request(AppState& state) {
  if (state.request_session) return ops::start_device_worker(state);
  to_chat(state, pe::device_start_result("unavailable"));
}

// Local services.

void draft_update(AppState& state, const message::DraftUpdate& m) {
  const bool saved = state.draft_store && save_input_draft(m.text, *state.draft_store);
  to_chat(state, pe::draft_status(saved, m.revision));
}

void open_external_url(AppState& state, const message::OpenExternalUrl& m) {
  const bool opened = ops::external_url_allowed(state, m.url) && ops::open_external_url(m.url);
  to_chat(state, pe::external_url_result(opened));
}

// Native events.

void page_loaded(MainThread& main, AppState& state, const ui_events::PageLoaded& e) {
  if (e.from_orb) return;
  state.chat_page_failed = false;
  if (!state.chat_page_ready) ops::start_chat_page_watchdog(main, state);
  if (!ops::ambient_surface_in_effect(state) || state.chat_page_ready) allow_chat_show(main, state);
}

void initial_show_timer(MainThread& main, AppState& state, const ui_events::InitialShowTimer& e) {
  if (ops::ambient_surface_in_effect(state) && !state.chat_page_ready && !state.chat_page_failed) {
    ops::start_chat_page_watchdog(main, state);
    return;
  }
  if (!state.chat_page_ready) ops::start_chat_page_watchdog(main, state);
  if (state.chat_show_allowed || e.generation != state.chat_page_generation) return;
  allow_chat_show(main, state);
}

void chat_load_watchdog(MainThread& main, AppState& state, const ui_events::ChatLoadWatchdog& e) {
  if (e.counter != state.watchdog_counter || state.chat_page_ready) return;
  state.watchdog_armed = false;
  state.chat_page_failed = true;
  allow_chat_show(main, state);
  ops::schedule_chat_reload(main, state);
  ops::update_orb_for_ambient(main, state);
}

void page_failed(MainThread& main, AppState& state, const ui_events::PageFailed& e) {
  ops::pause_voice(state);
  state.runtime_id.reset();
  set_connection_status(state, "offline", pe::kPageFailedLabel, false);
  if (e.from_orb) {
    if (state.orb_page_active) {
      state.orb_page_failed = true;
      if (state.orb_web_view && state.orb_web_view->web_view) {
        state.orb_web_view->web_view->set_visible(false);
      }
      ops::redraw_orb_native(state);
    }
  } else {
    ops::set_task_running(state, false);
    state.chat_page_failed = true;
    state.chat_page_ready = false;
    state.watchdog_armed = false;
    state.menu_state.reset();
    state.work_state = WorkState::ended;
    state.chat_show_allowed = true;
    const PendingShow taken = std::exchange(state.pending_chat_show, PendingShow::none);
    state.show_delay_armed = false;
    ops::drop_effective_surface(state);
    state.modal_active = false;
    ops::apply_chat_appearance(main, state);
    ops::replay_chat_show(main, state, taken);
    ops::schedule_chat_reload(main, state);
  }
  deliver_connection_status(state);
  ops::update_status_tooltip(state);
}

void account_reply(MainThread& main, AppState& state, ui_events::AccountReply& e) {
  if (e.generation != state.session_generation) return;
  if (e.reply.is_object()) {
    const auto status = optional_text(e.reply, "status");
    if (status == "logged_out" || status == "login_required") {
      state.account_ready = false;
      if (state.chat_window && !state.chat_window->visible() &&
          state.work_state == WorkState::ended) {
        state.modal_active = true;
        ops::show_chat_window(main, state);
      }
    } else if (status == "ready") {
      state.account_ready = true;
    }
  }
  Json event = pe::auth_result(e.request_id, std::move(e.reply));
  to_chat(state, event);
  // A session token is wiped once the page has it.
  if (auto& session = event["session"];
      session.is_object() && session.contains("token") && session["token"].is_string()) {
    auto& token = session["token"].get_ref<std::string&>();
    base::secure_wipe(token.data(), token.size());
  }
}

void device_status(AppState& state, const ui_events::DeviceStatus& e) {
  to_chat(state, pe::device_status_notice(e.status, e.reason));
  state.device_status = AppState::DeviceStatusText{e.status, e.reason};
  if (e.status != "running") return;
  if (state.chat_page_failed) {
    state.chat_page_failed = false;
    state.reload_attempts = 0;
    ++state.reload_generation;
    ops::load_chat_page(state);
  }
  ops::send_hotkeys_view(state);
  const auto settings = device_link::hotkeys::load(state.profile_dir);
  const auto status = device_link::hotkeys::load_status(state.profile_dir);
  if (!status || status->revision < settings.revision) {
    ops::watch_hotkey_status(state, settings.revision);
  }
}

}  // namespace

bool page_may_send(const AppState& state, std::size_t kind, bool from_orb) {
  switch (kind) {
    case kind_of<message::Ready>:
    case kind_of<message::ShowChat>:
    case kind_of<message::HideChat>:
    case kind_of<message::Menu>:
    case kind_of<message::StopReading>:
    case kind_of<message::PauseOperation>:
      return true;
    case kind_of<message::ResumeOperation>:
      // An orb page may be any companion the user installed; only the official ones may
      // resume the assistant's operation of the computer.
      return !from_orb || state.trusted_companion_shown;
    case kind_of<message::Drag>:
      return from_orb;
    case kind_of<message::OrbResize>:
      return from_orb && state.orb_page_active;
    case kind_of<message::VoiceWanted>:
    case kind_of<message::WorkModeState>:
    case kind_of<message::ChatResize>:
      return false;
    default:
      return !from_orb;
  }
}

void dispatch_page_message(MainThread& main, AppState& state, const Message& message,
                           bool from_orb) {
  if (!page_may_send(state, message.index(), from_orb)) return;
  std::visit(
      [&]<class T>(const T& m) {
        if constexpr (std::is_same_v<T, message::Ready>) {
          from_orb ? orb_ready(main, state) : chat_ready(main, state);
        } else if constexpr (std::is_same_v<T, message::ShowChat>) {
          ops::show_chat_and_focus(main, state);
        } else if constexpr (std::is_same_v<T, message::HideChat>) {
          ops::hide_chat_window(main, state);
        } else if constexpr (std::is_same_v<T, message::Drag>) {
          ops::record_window_event(state, "drag_bridge_received");
          main.toolkit().post([weak = main.weak_from_this()] {
            if (auto held = weak.lock()) ops::run_window_drag_loop(*held);
          });
        } else if constexpr (std::is_same_v<T, message::Menu>) {
          main.toolkit().post([weak = main.weak_from_this()] {
            if (auto held = weak.lock()) ops::orb_menu_callback(*held);
          });
        } else if constexpr (std::is_same_v<T, message::OrbResize>) {
          ops::resize_orb(main, state, m.width, m.height);
        } else if constexpr (std::is_same_v<T, message::ChatDrag>) {
          ops::drag_chat_window(main, state);
        } else if constexpr (std::is_same_v<T, message::ChatWindowAction>) {
          ops::perform_chat_window_action(main, state, m.action);
        } else if constexpr (std::is_same_v<T, message::AppearanceTheme>) {
          if (m.dark != state.dark_appearance) {
            state.dark_appearance = m.dark;
            ops::apply_chat_appearance(main, state);
          }
        } else if constexpr (std::is_same_v<T, message::YieldFocus>) {
          state.input_focused = false;
          state.pointer_over_interactive = false;
          ops::apply_chat_appearance(main, state);
        } else if constexpr (std::is_same_v<T, message::Presentation>) {
          presentation(main, state, m);
        } else if constexpr (std::is_same_v<T, message::SessionReset>) {
          session_reset(main, state);
        } else if constexpr (std::is_same_v<T, message::MenuState>) {
          menu_state(main, state, m);
        } else if constexpr (std::is_same_v<T, message::PauseOperation>) {
          to_chat(state, pe::computer_action("pause"));
        } else if constexpr (std::is_same_v<T, message::ResumeOperation>) {
          to_chat(state, pe::computer_action("resume"));
        } else if constexpr (std::is_same_v<T, message::VoiceSession>) {
          voice_session(state, m);
        } else if constexpr (std::is_same_v<T, message::VoiceEngine>) {
          voice_engine(state, m);
        } else if constexpr (std::is_same_v<T, message::VoiceListen>) {
          if (m.generation == state.voice_generation) {
            state.voice_listen_wanted = true;
            if (state.voice_mailbox) (void)ops::push_listen(state);
          }
        } else if constexpr (std::is_same_v<T, message::VoicePause>) {
          if (m.generation == state.voice_generation) {
            state.voice_listen_wanted = false;
            if (state.voice_mailbox) (void)ops::push_pause(state);
          }
        } else if constexpr (std::is_same_v<T, message::VoiceReply>) {
          voice_reply(state, m);
        } else if constexpr (std::is_same_v<T, message::SpeechCancel>) {
          ops::interrupt_speech(state);
        } else if constexpr (std::is_same_v<T, message::StopReading>) {
          ops::stop_reading(state);
        } else if constexpr (std::is_same_v<T, message::ConversationState>) {
          if (!m.on) ops::stop_reading(state);
        } else if constexpr (std::is_same_v<T, message::AuthRequest>) {
          auth_request(state, m);
        } else if constexpr (std::is_same_v<T, message::UpdateRequest>) {
          update_request(state);
        } else if constexpr (std::is_same_v<T, message::UpdateCancel>) {
          update_cancel(state);
        } else if constexpr (std::is_same_v<T, message::StartDeviceRequest>) {
          start_device_request(state);
        } else if constexpr (std::is_same_v<T, message::OpenExternalUrl>) {
          open_external_url(state, m);
        } else if constexpr (std::is_same_v<T, message::DraftUpdate>) {
          draft_update(state, m);
        } else if constexpr (std::is_same_v<T, message::HotkeysRead>) {
          ops::send_hotkeys_view(state);
        } else if constexpr (std::is_same_v<T, message::HotkeysSave>) {
          ops::save_hotkeys(state, m);
        } else if constexpr (std::is_same_v<T, message::HotkeysCapture>) {
          ops::set_hotkey_capture(state, m.on);
        } else if constexpr (std::is_same_v<T, message::SurfaceUpdate>) {
          ops::surface_update(main, state, m);
        } else if constexpr (std::is_same_v<T, message::SurfaceReset>) {
          ops::surface_reset(main, state);
        } else if constexpr (std::is_same_v<T, message::SurfaceClickThrough>) {
          ops::surface_click_through(main, state, m.active);
        } else if constexpr (std::is_same_v<T, message::SurfaceModalState>) {
          if (m.open != state.modal_active) {
            state.modal_active = m.open;
            if (!m.open) state.pointer_over_interactive = false;
            ops::apply_chat_appearance(main, state);
            ops::send_surface_state(state);
          }
        } else if constexpr (std::is_same_v<T, message::SurfaceInteractiveRects>) {
          ops::surface_interactive_rects(main, state, m);
        } else if constexpr (kind_of<T> >= kind_of<message::PluginsRead> &&
                             kind_of<T> <= kind_of<message::RemoteControlRevokeAll>) {
          ops::handle_plugin_message(main, state, message);
        }
        // voice_wanted, work_mode_state and chat_resize never get here.
      },
      static_cast<const message::Kinds&>(message));
}

void main_thread_dispatch(MainThread& main, AppState& state, UiEvent event) {
  std::visit(
      [&]<class E>(E& e) {
        using namespace ui_events;
        if constexpr (std::is_same_v<E, PageMessage>) {
          dispatch_page_message(main, state, e.message, e.from_orb);
        } else if constexpr (std::is_same_v<E, PageLoaded>) {
          page_loaded(main, state, e);
        } else if constexpr (std::is_same_v<E, InitialShowTimer>) {
          initial_show_timer(main, state, e);
        } else if constexpr (std::is_same_v<E, ChatLoadWatchdog>) {
          chat_load_watchdog(main, state, e);
        } else if constexpr (std::is_same_v<E, PointerWatchTick>) {
          ops::pointer_watch_tick(main, state);
        } else if constexpr (std::is_same_v<E, PageFailed>) {
          page_failed(main, state, e);
        } else if constexpr (std::is_same_v<E, ChatRetryTimer>) {
          if (state.chat_page_failed && e.reload_generation == state.reload_generation) {
            ops::load_chat_page(state);
          }
        } else if constexpr (std::is_same_v<E, AccountReply>) {
          account_reply(main, state, e);
        } else if constexpr (std::is_same_v<E, UpdateRequestReply>) {
          state.update_busy = false;  // also for a stale answer
          if (e.generation == state.session_generation) to_chat(state, update_result_of(e.reply));
        } else if constexpr (std::is_same_v<E, UpdateCancelReply>) {
          if (e.generation == state.session_generation) to_chat(state, update_result_of(e.reply));
        } else if constexpr (std::is_same_v<E, DeviceStartReply>) {
          if (e.generation == state.session_generation) {
            to_chat(state, pe::device_start_result(e.status));
          }
        } else if constexpr (std::is_same_v<E, DeviceStatus>) {
          device_status(state, e);
        } else if constexpr (std::is_same_v<E, UpdateNotice>) {
          state.stored_update_notice = e.notice;
          to_chat(state, pe::update_notice(e.notice));
        } else if constexpr (std::is_same_v<E, VoiceEventsReady>) {
          handle_voice_events(state);
        } else if constexpr (std::is_same_v<E, HotkeyStatusChanged>) {
          state.hotkey_status_watch = false;
          ops::send_hotkeys_view(state);
        } else if constexpr (std::is_same_v<E, RemoteFilesChanged>) {
          ops::refresh_remote_control_state(state);
        } else if constexpr (std::is_same_v<E, PluginsViewReady>) {
          if (e.generation == state.plugins_generation) to_chat(state, e.event);
        } else if constexpr (std::is_same_v<E, RemoteViewReady>) {
          if (e.generation != state.remote_view_generation) return;
          to_chat(state, e.event);
          if (e.update_watch) ops::set_remote_watch(state, e.installed_and_enabled);
        } else if constexpr (std::is_same_v<E, RemotePluginChecked>) {
          if (e.generation == state.remote_watch_generation) {
            ops::set_remote_watch(state, e.enabled);
          }
        } else if constexpr (std::is_same_v<E, LauncherShowChat>) {
          ops::show_chat_and_focus(main, state);
        } else if constexpr (std::is_same_v<E, LauncherQuit>) {
          ops::request_app_terminate_later(main);
        }
      },
      event);
}

}  // namespace kesu::desktop_shell
