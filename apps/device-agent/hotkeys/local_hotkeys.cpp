#include "device-agent/hotkeys/local_hotkeys.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/thread_name.h"
#include "device-agent/hotkeys/folder_watch.h"
#include "device-agent/run/status_lines.h"
#include "ui/input/macos_input.h"

namespace kesu::device_agent::hotkeys {
namespace {

namespace et = platform::event_tap;
using platform::RunLoop;

constexpr auto kTick = std::chrono::milliseconds(500);
constexpr auto kReportWait = std::chrono::seconds(2);

// The worker's start report, handed to the starter through a one-message slot.
struct Report {
  dl::Hotkeys hotkeys;
  dl::HotkeyStatus status;
};
struct ReportSlot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Report> report;
};

dl::HotkeyState state_of(const dl::Shortcut& s, bool armed) {
  if (!s.enabled) return dl::HotkeyState::Disabled;
  return armed ? dl::HotkeyState::Registered : dl::HotkeyState::Unavailable;
}

Binding binding_of(const dl::Shortcut& s) {
  if (!s.enabled) return {};
  auto code = dl::macos_key_code(s.key);
  if (!code) return {};
  return {true, *code, s.macos_event_flags()};
}

std::string start_line(std::string_view name, const dl::Shortcut& s, dl::HotkeyState state) {
  switch (state) {
    case dl::HotkeyState::Registered:
      return "local emergency " + std::string(name) + ": " + s.label_for_macos();
    case dl::HotkeyState::Disabled:
      return "local emergency " + std::string(name) + " shortcut turned off by the user";
    case dl::HotkeyState::Unavailable:
      break;
  }
  return "local " + std::string(name) + " shortcut " + s.label_for_macos() +
         " unavailable or occupied; console controls remain available";
}

std::string controls_line(std::string_view prefix, const HotkeyTapState& st) {
  return std::string(prefix) + ": pause " + st.hotkeys.pause.label_for_macos() + " (" +
         std::string(state_word(st.status.pause)) + "), stop " + st.hotkeys.stop.label_for_macos() +
         " (" + std::string(state_word(st.status.stop)) + ")";
}

void release(HotkeyTapState& st) {
  st.released = true;
  if (st.tap) st.tap->enable(false);
  print_status_line("local controls released while Settings records a new shortcut");
}

void reapply(HotkeyTapState& st) {
  st.released = false;
  apply_hotkeys(st);
  print_status_line(controls_line("local controls applied", st));
}

void hotkey_worker(std::shared_ptr<ReportSlot> slot, std::shared_ptr<AgentControls> controls,
                   std::optional<std::filesystem::path> folder) {
  base::set_current_thread_name("device-local-emergency-controls");
  auto loop = RunLoop::current();
  auto st = std::make_unique<HotkeyTapState>();
  st->controls = std::move(controls);
  st->run_loop = loop;
  st->profile_folder = folder;
  if (folder) {
    st->hotkeys = dl::load(*folder);
    st->released = dl::capture_held(*folder);
  } else {
    st->hotkeys = dl::Hotkeys::default_for_macos();
  }
  HotkeyTapState* state = st.get();
  (void)ensure_event_tap(*state);
  apply_hotkeys(*state);
  auto source = std::make_shared<RunLoop::Source>([state] { hotkey_source_perform(*state); });
  loop->add_source(source);
  const auto timer = loop->add_timer(kTick, [state] { hotkey_timer_tick(*state); });
  auto watcher_stop = std::make_shared<std::atomic<bool>>(false);
  std::thread watcher;
  if (folder) {
    try {
      watcher = std::thread(hotkey_file_watcher, *folder, watcher_stop, source, loop);
    } catch (const std::system_error&) {
      // Without the watcher the timer's reloads still follow the capture lock.
    }
  }
  set_hotkey_run_loop(loop);
  {
    std::lock_guard lock(slot->mutex);
    slot->report = Report{state->hotkeys, state->status};
  }
  slot->cv.notify_all();
  if (!state->controls->stop_requested->load()) loop->run();

  clear_hotkey_run_loop();
  watcher_stop->store(true);
  if (watcher.joinable()) watcher.join();
  if (state->tap_source) loop->remove_source(state->tap_source);
  if (state->tap) {
    state->tap->enable(false);
    state->tap->invalidate();
  }
  state->tap_source.reset();
  state->tap.reset();
  loop->remove_timer(timer);
  loop->remove_source(source);
}

}  // namespace

std::string_view state_word(dl::HotkeyState state) {
  switch (state) {
    case dl::HotkeyState::Registered:
      return "Registered";
    case dl::HotkeyState::Disabled:
      return "Disabled";
    case dl::HotkeyState::Unavailable:
      break;
  }
  return "Unavailable";
}

void spawn_hotkey_worker(std::shared_ptr<AgentControls> controls,
                         std::optional<std::filesystem::path> profile_folder) {
  auto slot = std::make_shared<ReportSlot>();
  const auto deadline = std::chrono::steady_clock::now() + kReportWait;
  bool spawned = true;
  try {
    std::thread(hotkey_worker, slot, std::move(controls), std::move(profile_folder)).detach();
  } catch (const std::system_error&) {
    spawned = false;
  }
  std::optional<Report> report;
  if (spawned) {
    std::unique_lock lock(slot->mutex);
    slot->cv.wait_until(lock, deadline, [&] { return slot->report.has_value(); });
    report = slot->report;
  }
  if (!report) {
    print_status_line(
        "local emergency hotkey worker unavailable; console controls remain available");
    return;
  }
  print_status_line(start_line("pause/resume", report->hotkeys.pause, report->status.pause));
  print_status_line(start_line("stop", report->hotkeys.stop, report->status.stop));
}

bool ensure_event_tap(HotkeyTapState& st) {
  if (st.tap) return true;
  HotkeyTapState* state = &st;
  auto tap = et::event_taps().create_key_down_listener(
      [state](const et::TapEvent& e) { hotkey_tap_callback(state, e); });
  if (!tap) return false;
  auto source = tap->create_run_loop_source();
  if (!source) {
    tap->invalidate();
    return false;
  }
  st.run_loop->add_source(source);
  if (!st.released) tap->enable(true);
  st.tap = std::move(tap);
  st.tap_source = std::move(source);
  return true;
}

void apply_hotkeys(HotkeyTapState& st) {
  dl::HotkeyState pause, stop;
  if (st.tap) {
    st.pause_binding = binding_of(st.hotkeys.pause);
    st.stop_binding = binding_of(st.hotkeys.stop);
    pause = state_of(st.hotkeys.pause, st.pause_binding.armed);
    stop = state_of(st.hotkeys.stop, st.stop_binding.armed);
  } else {
    st.pause_binding = {};
    st.stop_binding = {};
    pause = state_of(st.hotkeys.pause, false);
    stop = state_of(st.hotkeys.stop, false);
  }
  st.status = {st.hotkeys.revision, pause, stop, std::nullopt};
  if (st.profile_folder) (void)dl::save_status(*st.profile_folder, st.status);
  if (st.tap) st.tap->enable(!st.released);
}

void reload_hotkeys(HotkeyTapState& st) {
  if (!st.profile_folder) return;
  const bool held = dl::capture_held(*st.profile_folder);
  auto fresh = dl::load(*st.profile_folder);
  const bool changed = fresh != st.hotkeys;
  if (!changed) {
    if (held && !st.released) {
      release(st);
    } else if (!held && st.released) {
      reapply(st);
    }
    return;
  }
  st.hotkeys = std::move(fresh);
  if (held) {
    if (!st.released) release(st);
    return;
  }
  reapply(st);
}

void hotkey_tap_callback(HotkeyTapState* st, const et::TapEvent& e) {
  if (!st) return;
  if (e.kind != et::TapEventKind::key_down) {
    if (st->tap && !st->released) st->tap->enable(true);
    return;
  }
  if (st->released || e.autorepeat || e.user_data == ui::live_input::kSyntheticEventTag) return;
  const std::uint64_t flags = e.flags & kModifierMask;
  if (st->pause_binding.matches(e.keycode, flags) &&
      st->status.pause == dl::HotkeyState::Registered) {
    st->controls->toggle_local_pause();
    return;
  }
  if (st->stop_binding.matches(e.keycode, flags) &&
      st->status.stop == dl::HotkeyState::Registered) {
    print_status_line("device-agent stop shortcut pressed: " + st->hotkeys.stop.label_for_macos());
    st->controls->request_local_stop(StopReason::stop_hotkey);
  }
}

void hotkey_timer_tick(HotkeyTapState& st) {
  if (st.controls->stop_requested->load()) {
    st.run_loop->stop();
    return;
  }
  if (st.released) reload_hotkeys(st);
  if (!st.tap) {
    ++st.tick_count;
    if (st.tick_count % 4 == 0 && ensure_event_tap(st)) {
      apply_hotkeys(st);
      print_status_line(controls_line("local controls attached after permission grant", st));
    }
  }
}

void hotkey_source_perform(HotkeyTapState& st) {
  if (st.controls->stop_requested->load()) {
    st.run_loop->stop();
    return;
  }
  reload_hotkeys(st);
}

}  // namespace kesu::device_agent::hotkeys
