#include "device-agent/hotkeys/local_hotkeys.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "base/testing/scratch_dir.h"
#include "device-agent/hotkeys/folder_watch.h"
#include "ui/input/macos_input.h"

namespace kesu::device_agent::hotkeys {
namespace {

namespace et = platform::event_tap;

HotkeyTapState armed_state() {
  HotkeyTapState st;
  st.controls = AgentControls::create();
  st.hotkeys = dl::Hotkeys::default_for_macos();
  st.run_loop = platform::RunLoop::current();
  st.pause_binding = {true, 100, 0};
  st.stop_binding = {true, 53, 0x40000 | 0x80000};
  st.status = {0, dl::HotkeyState::Registered, dl::HotkeyState::Registered, std::nullopt};
  return st;
}

et::TapEvent key(std::uint16_t code, std::uint64_t flags, std::int64_t user_data = 0,
                 bool repeat = false) {
  return {et::TapEventKind::key_down, code, flags, repeat, user_data};
}

TEST(HotkeyTap, MatchesExactModifiersAndIgnoresTheKernelsKeys) {
  const struct {
    et::TapEvent event;
    bool paused, stopped;
  } cases[] = {
      {key(100, 0), true, false},            // F8
      {key(100, 0x10000), true, false},      // caps lock does not matter
      {key(100, 0x20000), false, false},     // shift does
      {key(100, 0, 0, true), false, false},  // autorepeat
      {key(100, 0, ui::live_input::kSyntheticEventTag), false, false},
      {key(53, 0xC0000), false, true},
      {key(53, 0xC0000 | 0x800000), false, true},  // a bit outside the mask
      {key(53, 0xC0000, ui::live_input::kSyntheticEventTag), false, false},
      {key(53, 0x40000), false, false},
  };
  for (const auto& c : cases) {
    auto st = armed_state();
    hotkey_tap_callback(&st, c.event);
    EXPECT_EQ(st.controls->local_paused->load(), c.paused)
        << c.event.keycode << " " << c.event.flags;
    EXPECT_EQ(st.controls->stop_requested->load(), c.stopped) << c.event.keycode;
    if (c.stopped) {
      EXPECT_EQ(st.controls->stop_reason(), StopReason::stop_hotkey);
    }
  }
  // Released: nothing fires; both the same: pause wins.
  auto released = armed_state();
  released.released = true;
  hotkey_tap_callback(&released, key(100, 0));
  EXPECT_FALSE(released.controls->local_paused->load());
  auto same = armed_state();
  same.stop_binding = same.pause_binding;
  hotkey_tap_callback(&same, key(100, 0));
  EXPECT_TRUE(same.controls->local_paused->load());
  EXPECT_FALSE(same.controls->stop_requested->load());
  hotkey_tap_callback(nullptr, key(100, 0));
}

TEST(ApplyHotkeys, StatesWithAndWithoutTap) {
  testing::ScratchDir dir;
  HotkeyTapState st;
  st.controls = AgentControls::create();
  st.run_loop = platform::RunLoop::current();
  st.profile_folder = dir.root();
  st.hotkeys = dl::Hotkeys::default_for_macos();
  st.hotkeys.revision = 4;
  st.hotkeys.pause.enabled = false;
  apply_hotkeys(st);  // no tap: enabled shortcuts are unavailable
  EXPECT_FALSE(st.stop_binding.armed);
  auto saved = dl::load_status(dir.root());
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, (dl::HotkeyStatus{4, dl::HotkeyState::Disabled, dl::HotkeyState::Unavailable,
                                      std::nullopt}));
}

TEST(ReloadHotkeys, StepsAsideWhileTheCaptureLockIsHeld) {
  testing::ScratchDir dir;
  HotkeyTapState st;
  st.controls = AgentControls::create();
  st.run_loop = platform::RunLoop::current();
  st.profile_folder = dir.root();
  st.hotkeys = dl::load(dir.root());
  {
    auto guard = dl::acquire_capture_lock(dir.root());
    ASSERT_TRUE(guard);
    reload_hotkeys(st);
    EXPECT_TRUE(st.released);
    // A changed file while held is taken in but not applied.
    auto changed = dl::Hotkeys::default_for_macos();
    changed.revision = 9;
    ASSERT_TRUE(dl::save(dir.root(), changed));
    reload_hotkeys(st);
    EXPECT_TRUE(st.released);
    EXPECT_EQ(st.hotkeys.revision, 9u);
    EXPECT_FALSE(dl::load_status(dir.root()));
  }
  reload_hotkeys(st);
  EXPECT_FALSE(st.released);
  EXPECT_EQ(dl::load_status(dir.root())->revision, 9u);
}

TEST(FolderWatch, SignalsOnARenameOverTheFileAndStopsOnItsFlag) {
  testing::ScratchDir dir;
  std::atomic<int> performed{0};
  auto source = std::make_shared<platform::RunLoop::Source>([&] { ++performed; });
  auto loop_ready = std::make_shared<std::promise<std::shared_ptr<platform::RunLoop>>>();
  std::thread loop_thread([&] {
    auto loop = platform::RunLoop::current();
    loop->add_source(source);
    loop_ready->set_value(loop);
    loop->run();
    loop->remove_source(source);
  });
  auto loop = loop_ready->get_future().get();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread watcher(hotkey_file_watcher, dir.root(), stop, source, loop);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  dir.write("hotkeys.json.tmp", "{}");
  std::filesystem::rename(dir / "hotkeys.json.tmp", dir / "hotkeys.json");
  for (int i = 0; i < 200 && performed.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(performed.load(), 0);
  const auto asked = std::chrono::steady_clock::now();
  stop->store(true);
  watcher.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(900));
  loop->stop();
  loop_thread.join();
}

}  // namespace
}  // namespace kesu::device_agent::hotkeys
