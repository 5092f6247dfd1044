#include "desktop-shell/app/hotkeys.h"

#include <limits>

#include "desktop-shell/app/chat_surface.h"
#include "desktop-shell/app/operations.h"
#include "desktop-shell/app/workers.h"
#include "device-link/hotkeys.h"

namespace kesu::desktop_shell {
namespace {

namespace hk = device_link::hotkeys;
namespace gh = platform::global_hotkeys;
using Json = nlohmann::json;

Json settings_json(const hk::Hotkeys& settings) {
  Json object = {{"revision", settings.revision}};
  hk::Shortcut::to_json(object, "pause", settings.pause);
  hk::Shortcut::to_json(object, "stop", settings.stop);
  hk::Shortcut::to_json(object, "orb_background", settings.orb_background);
  return object;
}

}  // namespace

std::uint32_t hotkey_modifiers(const hk::Shortcut& shortcut) {
  std::uint32_t modifiers = 0;
  if (shortcut.ctrl) modifiers |= gh::kControl;
  if (shortcut.alt) modifiers |= gh::kOption;
  if (shortcut.shift) modifiers |= gh::kShift;
  if (shortcut.win) modifiers |= gh::kCommand;
  return modifiers;
}

void install_hotkey_handler(MainThread& main, AppState& state) {
  state.hotkey_handler = false;
  if (!state.global_hotkeys) return;
  state.hotkey_handler =
      state.global_hotkeys->on_pressed([weak = main.weak_from_this()](std::optional<std::uint32_t> id) {
        if (auto held = weak.lock()) on_hotkey_pressed(*held, id);
      });
}

void on_hotkey_pressed(MainThread& main, std::optional<std::uint32_t> id) {
  using Kind = DeferredUiOp::Kind;
  main.perform_or_defer({id.value_or(kUserHotkeyId) == kAmbientHotkeyId ? Kind::toggle_ambient
                                                                        : Kind::toggle_orb});
}

Json hotkeys_view(AppState& state) {
  const hk::Hotkeys settings = hk::load(state.profile_dir);
  const auto status = hk::load_status(state.profile_dir);
  const Json orb = hk::hotkey_state_to_json(state.hotkeys_registered);
  Json status_json;
  if (!status) {
    status_json = {{"revision", 0}, {"pause", nullptr}, {"stop", nullptr}, {"orb_background", orb}};
  } else {
    status_json = {{"revision", status->revision},
                   {"pause", hk::hotkey_state_to_json(status->pause)},
                   {"stop", hk::hotkey_state_to_json(status->stop)},
                   {"orb_background", orb}};
  }
  return {{"type", "hotkeys"},
          {"settings", settings_json(settings)},
          {"status", status_json},
          {"agent_running", ops::agent_running(state)}};
}

namespace ops {

bool agent_running(const AppState& state) {
  if (state.device_status) return state.device_status->status == "running";
  return !state.launcher_session.has_value();
}

void register_user_hotkey(AppState& state, const hk::Shortcut& shortcut) {
  state.hotkey_registration.reset();
  if (!shortcut.enabled) {
    state.hotkeys_registered = hk::HotkeyState::Disabled;
    return;
  }
  const auto code = hk::macos_key_code(shortcut.key);
  if (code && state.global_hotkeys) {
    state.hotkey_registration =
        state.global_hotkeys->register_hotkey(*code, hotkey_modifiers(shortcut), kUserHotkeyId);
  }
  state.hotkeys_registered = state.hotkey_registration ? hk::HotkeyState::Registered
                                                       : hk::HotkeyState::Unavailable;
}

void update_ambient_hotkey(AppState& state) {
  if (state.hotkey_capturing || !effective_surface_spec(state)) {
    state.fixed_hotkey_registration.reset();
    return;
  }
  if (state.fixed_hotkey_registration || !state.global_hotkeys) return;
  if (const auto code = hk::macos_key_code("G")) {
    state.fixed_hotkey_registration =
        state.global_hotkeys->register_hotkey(*code, gh::kControl | gh::kShift, kAmbientHotkeyId);
  }
}

void send_hotkeys_view(AppState& state) {
  to_chat(state, hotkeys_view(state));
}

void save_hotkeys(AppState& state, const message::HotkeysSave& save) {
  const hk::Hotkeys current = hk::load(state.profile_dir);
  std::uint64_t revision = current.revision;
  if (revision != std::numeric_limits<std::uint64_t>::max()) ++revision;
  const hk::Hotkeys next{
      .revision = revision, .pause = save.pause, .stop = save.stop, .orb_background = save.orb_background};
  if (auto saved = hk::save(state.profile_dir, next); !saved) {
    to_chat(state, Json{{"type", "hotkeys_saved"}, {"ok", false}, {"reason", saved.error()}});
    return;
  }
  register_user_hotkey(state, next.orb_background);
  const bool running = agent_running(state);
  to_chat(state, Json{{"type", "hotkeys_saved"},
                      {"ok", true},
                      {"revision", revision},
                      {"agent_running", running}});
  send_hotkeys_view(state);
  if (running) watch_hotkey_status(state, revision);
}

void set_hotkey_capture(AppState& state, bool on) {
  if (on) {
    state.hotkey_capturing = true;
    state.hotkey_registration.reset();
    state.fixed_hotkey_registration.reset();
    if (!state.capture_lock) {
      if (auto lock = hk::acquire_capture_lock(state.profile_dir)) {
        state.capture_lock = std::make_unique<hk::CaptureLockGuard>(std::move(*lock));
      }
    }
    return;
  }
  state.hotkey_capturing = false;
  state.capture_lock.reset();
  register_user_hotkey(state, hk::load(state.profile_dir).orb_background);
  update_ambient_hotkey(state);
}

// The teardown's part: the capture lock, both shortcuts' grabs, then the facility itself, which
// takes the press handler with it.
void unregister_hotkeys(AppState& state) {
  state.hotkey_capturing = false;
  state.capture_lock.reset();
  state.hotkey_registration.reset();
  state.fixed_hotkey_registration.reset();
  state.hotkey_handler = false;
  state.global_hotkeys.reset();
}

// Raises the running watch's wanted revision, or starts a watch for it.
void watch_hotkey_status(AppState& state, std::uint64_t revision) {
  if (state.hotkey_status_watch && state.hotkey_status_wanted) {
    auto& wanted = *state.hotkey_status_wanted;
    std::uint64_t seen = wanted.load();
    while (seen < revision && !wanted.compare_exchange_weak(seen, revision)) {
    }
    return;
  }
  if (!state.ui_sender) return;
  state.hotkey_status_wanted = std::make_shared<std::atomic<std::uint64_t>>(revision);
  state.hotkey_status_watch = true;
  spawn_worker([profile = state.profile_dir, wanted = state.hotkey_status_wanted,
                sender = *state.ui_sender] { watch_path(profile, wanted, sender); });
}

}  // namespace ops
}  // namespace kesu::desktop_shell
