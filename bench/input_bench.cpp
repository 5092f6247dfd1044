// The input kernel on the platform stand-in: typing 4,096 ASCII characters (512 events) and a
// 100-point drag with passing pre-flights, against posting the same events straight to the
// stand-in; and the hotkey tap's callback on a key that is no shortcut.
#include <benchmark/benchmark.h>

#include "device-agent/hotkeys/local_hotkeys.h"
#include "device-link/protocol/action_json.h"
#include "platform/event_post.h"
#include "platform/sim/sim.h"
#include "ui/capture/topology.h"
#include "ui/input/kernel.h"
#include "ui/input/text_input.h"

namespace {

namespace li = kesu::ui::live_input;
namespace ep = kesu::platform::event_post;
using kesu::action::Action;

li::Kernel& kernel() {
  static li::Kernel* k = [] {
    auto scenario = kesu::platform::sim::read_scenario(
        R"({"displays":[{"id":1,"main":true,"bounds":[0,0,1920,1080],"mode":[1920,1080]}]})");
    (void)kesu::platform::sim::use(*scenario);
    (void)kesu::ui::wgc_frame_source::select_capture_monitor(std::nullopt);
    return new li::Kernel(*li::Kernel::create());
  }();
  return *k;
}

const std::string& text4096() {
  static const std::string t = [] {
    std::string s;
    for (int i = 0; i < 4096; ++i) s += static_cast<char>('a' + i % 26);
    return s;
  }();
  return t;
}

Action drag100() {
  Action::DragPath d;
  for (int i = 0; i < 100; ++i) d.points.push_back({100 + i * 3, 200 + i * 2});
  return Action{d};
}

void run(li::Kernel& k, const Action& a) {
  static const std::atomic<bool> cancelled{false};
  auto r = k.execute_guarded_with_preflight_and_deadline(
      a, cancelled, [] { return li::Outcome{}; }, [] { return li::Outcome{}; }, [] {},
      li::Clock::now() + std::chrono::seconds(60));
  if (!r) std::abort();
}

void BM_KernelTypeText4096(benchmark::State& state) {
  auto& k = kernel();
  const Action a{Action::TypeText{text4096(), std::nullopt}};
  for (auto _ : state) run(k, a);
  state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_KernelTypeText4096);

void BM_ReferencePostText4096(benchmark::State& state) {
  (void)kernel();
  auto& post = ep::event_post();
  auto source = post.create_source(ep::SourceState::hid_system);
  for (auto _ : state) {
    for (const auto& chunk : kesu::ui::capture_common::chunk_utf16_for_cgevent(text4096(), 16)) {
      for (bool down : {true, false}) {
        auto e = post.create_keyboard_event(*source, 0, down);
        e->unicode = chunk;
        post.post(*e);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_ReferencePostText4096);

void BM_KernelDragPath100(benchmark::State& state) {
  auto& k = kernel();
  const Action a = drag100();
  for (auto _ : state) run(k, a);
  state.SetItemsProcessed(state.iterations() * 102);
}
BENCHMARK(BM_KernelDragPath100);

void BM_ReferencePostDrag100(benchmark::State& state) {
  (void)kernel();
  auto& post = ep::event_post();
  auto source = post.create_source(ep::SourceState::hid_system);
  const Action a = drag100();
  const auto& points = std::get<Action::DragPath>(a.kind).points;
  for (auto _ : state) {
    auto at = [](const kesu::action::Point& p) { return ep::Point{p.x + 0.5, p.y + 0.5}; };
    post.post(*post.create_mouse_event(*source, ep::kMouseMoved, at(points[0]), 0));
    auto down = post.create_mouse_event(*source, ep::kLeftMouseDown, at(points[0]), 0);
    down->click_state = 1;
    post.post(*down);
    for (std::size_t i = 1; i < points.size(); ++i)
      post.post(*post.create_mouse_event(*source, ep::kLeftMouseDragged, at(points[i]), 0));
    auto up = post.create_mouse_event(*source, ep::kLeftMouseUp, at(points.back()), 0);
    up->click_state = 1;
    post.post(*up);
  }
  state.SetItemsProcessed(state.iterations() * 102);
}
BENCHMARK(BM_ReferencePostDrag100);

void BM_HotkeyTapCallback(benchmark::State& state) {
  namespace hk = kesu::device_agent::hotkeys;
  hk::HotkeyTapState st;
  st.controls = kesu::device_agent::AgentControls::create();
  st.pause_binding = {true, 100, 0};
  st.stop_binding = {true, 53, 0xC0000};
  st.status.pause = st.status.stop = kesu::device_link::hotkeys::HotkeyState::Registered;
  const kesu::platform::event_tap::TapEvent key{kesu::platform::event_tap::TapEventKind::key_down,
                                                0, 0x20000, false, 0};
  for (auto _ : state) {
    hk::hotkey_tap_callback(&st, key);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_HotkeyTapCallback);

}  // namespace
