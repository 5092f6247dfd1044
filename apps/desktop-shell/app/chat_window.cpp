#include "desktop-shell/app/chat_window.h"

#include <algorithm>
#include <array>

#include "desktop-shell/app/chat_surface.h"
#include "desktop-shell/app/hotkeys.h"
#include "desktop-shell/app/operations.h"
#include "desktop-shell/app/orb.h"
#include "desktop-shell/app/placement.h"
#include "desktop-shell/records/choice.h"

namespace kesu::desktop_shell {
namespace {

using Json = nlohmann::json;

void post_timer(MainThread& main, AppState& state, std::chrono::nanoseconds delay, UiEvent event) {
  if (state.ui_sender) post_to_main_after(main.toolkit(), *state.ui_sender, delay, std::move(event));
}

// The end of an operation: the previous state remembered, then ended; a chat window that stepped
// aside for it comes back unless the user had it shown meanwhile or voice-only mode holds.
void end_work(MainThread& main, AppState& state) {
  const WorkState previous = std::exchange(state.work_state, WorkState::ended);
  if (previous == WorkState::running && state.stepped_aside && !state.user_shown &&
      !voice_only_mode(state)) {
    ops::show_chat_when_allowed(main, state);
  }
}

void reset_ended_work(AppState& state) {
  if (state.work_state != WorkState::ended) return;
  state.work_state = WorkState::idle;
  state.stepped_aside = false;
  state.user_shown = false;
}

}  // namespace

std::chrono::seconds chat_reload_delay(std::uint32_t attempts) {
  static constexpr std::array<int, 5> kDelays{2, 4, 8, 15, 30};
  return std::chrono::seconds(kDelays[std::min<std::size_t>(attempts, kDelays.size() - 1)]);
}

void attach_chat_window(MainThread& main, AppState& state) {
  if (!state.chat_window) return;
  const auto defer = [weak = main.weak_from_this()](DeferredUiOp::Kind kind) {
    return [weak, kind] {
      if (auto held = weak.lock()) held->perform_or_defer({kind});
    };
  };
  using Kind = DeferredUiOp::Kind;
  state.chat_window->on_events({.close = defer(Kind::hide_chat),
                                .resized = {},
                                .miniaturized = defer(Kind::miniaturized),
                                .deminiaturized = defer(Kind::deminiaturized),
                                .resigned_key = defer(Kind::resigned_key)});
}

namespace ops {

bool chat_visible_now(AppState& state) {
  return state.chat_window && state.chat_window->visible() && !state.chat_window->miniaturized();
}

void reload_failed_chat_page(AppState& state) {
  if (!state.chat_page_failed) return;
  state.chat_page_failed = false;
  state.watchdog_armed = false;
  state.reload_attempts = 0;
  ++state.reload_generation;
  ++state.chat_page_generation;
  state.chat_show_allowed = true;
  state.pending_chat_show = PendingShow::none;
  state.show_delay_armed = false;
  load_chat_page(state);
}

void show_chat_and_focus(MainThread& main, AppState& state) {
  const bool was_visible = chat_visible_now(state);
  const auto spec = effective_surface_spec(state);
  const bool ambient = spec && ambient_spec(*spec);
  reload_failed_chat_page(state);
  show_chat_window(main, state);
  if (!ambient || !was_visible || !state.chat_page_ready || state.chat_page_failed) return;
  state.input_focused = true;
  apply_chat_appearance(main, state);
  main.toolkit().set_activation_policy(/*regular=*/true);
  if (state.chat_window) state.chat_window->order_front();
  to_chat(state, Json{{"type", "focus_panel"}, {"panel", "chat_input"}});
}

void show_chat_window(MainThread& main, AppState& state) {
  if (state.work_state != WorkState::ended) state.user_shown = true;
  auto* window = state.chat_window.get();
  if (!state.chat_show_allowed) {
    state.pending_chat_show = PendingShow::show_and_focus;
    if (state.show_delay_armed && state.show_delay_generation == state.chat_page_generation) {
      apply_chat_appearance(main, state);
      return;
    }
    state.show_delay_armed = true;
    state.show_delay_generation = state.chat_page_generation;
    apply_chat_appearance(main, state);
    post_timer(main, state, kChatShowDelay,
               UiEvent{ui_events::InitialShowTimer{state.chat_page_generation}});
    return;
  }
  if (!window) return;
  apply_chat_appearance(main, state);
  if (window->miniaturized()) window->deminiaturize();
  fit_window_to_screen(main.toolkit(), window);
  if (compute_chat_presentation(state).ignore_mouse) {
    window->order_front_regardless();
  } else {
    main.toolkit().set_activation_policy(/*regular=*/true);
    window->order_front();
  }
  apply_chat_appearance(main, state);
  send_surface_state(state);
  update_orb_for_ambient(main, state);
}

void hide_chat_window(MainThread& main, AppState& state) {
  state.input_focused = false;
  state.pointer_over_interactive = false;
  state.pointer_watch = false;
  cancel_hotkey_capture_for_hide(state);
  const bool voice_only = voice_only_mode(state);
  if (!voice_only) stop_reading(state);
  if (state.work_state != WorkState::ended) state.stepped_aside = false;
  state.pending_chat_show = PendingShow::none;
  if (!state.voice_engine_wanted && !voice_only) pause_voice(state);
  if (state.chat_window) state.chat_window->order_out();
  main.toolkit().set_activation_policy(/*regular=*/false);
  update_orb_for_ambient(main, state);
}

void drag_chat_window(MainThread& main, AppState& state) {
  (void)main;
  if (state.ambient_frame_active || !state.chat_window) return;
  if (compute_chat_presentation(state).chrome == SurfaceChrome::Standard) return;
  (void)state.chat_window->perform_drag();
}

void perform_chat_window_action(MainThread& main, AppState& state, std::string_view action) {
  if (action == "close") {
    hide_chat_window(main, state);
  } else if (action == "minimize") {
    if (state.chat_window) state.chat_window->miniaturize();
  } else if (action == "toggle_maximize") {
    if (state.chat_window && !state.ambient_frame_active) state.chat_window->zoom();
  }
}

void show_chat_when_allowed(MainThread& main, AppState& state) {
  if (state.chat_show_allowed) {
    if (!state.chat_window) return;
    fit_window_to_screen(main.toolkit(), state.chat_window.get());
    state.chat_window->order_front_regardless();
    return;
  }
  if (state.pending_chat_show != PendingShow::show_and_focus) {
    state.pending_chat_show = PendingShow::show;
  }
  if (state.show_delay_armed && state.show_delay_generation == state.chat_page_generation) return;
  state.show_delay_armed = true;
  state.show_delay_generation = state.chat_page_generation;
  post_timer(main, state, kChatShowDelay,
             UiEvent{ui_events::InitialShowTimer{state.chat_page_generation}});
}

void replay_pending_chat_show(MainThread& main, AppState& state, PendingShow previous) {
  switch (previous) {
    case PendingShow::show_and_focus:
      show_chat_window(main, state);
      break;
    case PendingShow::show:
      if (!voice_only_mode(state)) show_chat_when_allowed(main, state);
      break;
    case PendingShow::none:
      break;
  }
}

void replay_chat_show(MainThread& main, AppState& state, PendingShow request) {
  replay_pending_chat_show(main, state, request);
}

void start_chat_page_watchdog(MainThread& main, AppState& state) {
  if (state.watchdog_armed) return;
  state.watchdog_armed = true;
  ++state.watchdog_counter;
  post_timer(main, state, kChatLoadWatchdog,
             UiEvent{ui_events::ChatLoadWatchdog{state.watchdog_counter}});
}

void schedule_chat_reload(MainThread& main, AppState& state) {
  const auto delay = chat_reload_delay(state.reload_attempts);
  state.reload_attempts = std::min<std::uint32_t>(state.reload_attempts + 1, 255);
  ++state.reload_generation;
  post_timer(main, state, delay, UiEvent{ui_events::ChatRetryTimer{state.reload_generation}});
}

void apply_work_state(MainThread& main, AppState& state, const std::optional<std::string>& task) {
  if (task == "task_active") {
    reset_ended_work(state);
    return;
  }
  if (task == "operation_running") {
    reset_ended_work(state);
    if (state.work_state == WorkState::running) return;
    state.work_state = WorkState::running;
    const bool wanted = !compute_chat_presentation(state).click_through && state.plugins_folder &&
                        load_choice(*state.plugins_folder).step_aside;
    if (chat_visible_now(state) && wanted) {
      if (state.user_shown) {
        state.stepped_aside = false;
        return;
      }
      state.stepped_aside = true;
      cancel_hotkey_capture_for_hide(state);
      state.pointer_watch = false;
      state.pointer_over_interactive = false;
      state.pending_chat_show = PendingShow::none;
      state.chat_window->order_out();
    } else {
      state.stepped_aside = false;
    }
    return;
  }
  static constexpr std::array<std::string_view, 6> kEnds{
      "error", "paused", "stopped", "completed", "thread_ended", "awaiting_user"};
  if (!task || std::find(kEnds.begin(), kEnds.end(), *task) != kEnds.end()) end_work(main, state);
}

void toggle_orb_panel(MainThread& main, AppState& state) {
  if (!state.orb_page_active || !state.orb_panel) return;
  auto* view = state.orb_web_view ? state.orb_web_view->web_view.get() : nullptr;
  if (state.orb_panel->visible()) {
    state.orb_panel->order_out();
    if (view) view->set_visible(false);
    return;
  }
  fit_window_to_screen(main.toolkit(), state.orb_panel.get());
  state.orb_panel->order_front();
  if (view) view->set_visible(true);
}

void cancel_hotkey_capture_for_hide(AppState& state) {
  if (!state.hotkey_capturing) return;
  set_hotkey_capture(state, false);
  to_chat(state, Json{{"type", "hotkeys_capture_cancelled"}});
}

}  // namespace ops
}  // namespace kesu::desktop_shell
