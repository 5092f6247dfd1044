// The shell's hand-off to the main thread: four threads post_to_main 10,000 events each into one
// channel drained on GLib's main loop (as the shell runs it), against the plain alternative of a
// mutex-guarded deque whose consumer waits on an eventfd. One iteration moves all 40,000 events.
#include <benchmark/benchmark.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop-shell/app/main_thread.h"
#include "platform/linux/gtk/glib_loop.h"

namespace {

using namespace kesu;
using namespace kesu::desktop_shell;

constexpr int kThreads = 4;
constexpr int kPerThread = 10'000;

// The main loop alone, as the toolkit the main thread posts to.
class LoopOnly final : public platform::shell_toolkit::Toolkit {
 public:
  explicit LoopOnly(platform::ui_loop::UiLoop& loop) : loop_(loop) {}
  void post(std::function<void()> work) override { loop_.post(std::move(work)); }
  void post_after(std::chrono::nanoseconds delay, std::function<void()> work) override {
    loop_.post_after(delay, std::move(work));
  }
  void run() override { loop_.run(); }
  void quit() override { loop_.quit(); }
  void run_nested(const std::function<bool()>& done) override { loop_.run_nested(done); }
  void on_terminate_signal(std::function<void()>) override {}
  std::vector<platform::screens::Screen> screens() override { return {}; }
  std::optional<std::size_t> main_screen() override { return std::nullopt; }
  std::unique_ptr<platform::shell_windows::Window> create_window(
      const platform::shell_windows::WindowSpec&) override {
    return nullptr;
  }
  void set_activation_policy(bool) override {}
  void on_screens_changed(std::function<void()>) override {}
  std::optional<std::int64_t> run_alert(const platform::alert::Alert&) override { return 0; }
  std::optional<std::string> choose_path(bool, const std::string&,
                                         const std::vector<std::string>&) override {
    return std::nullopt;
  }
  std::shared_ptr<platform::web_view::WebStore> open_web_store(
      const platform::web_view::StoreSpec&) override {
    return nullptr;
  }

 private:
  platform::ui_loop::UiLoop& loop_;
};

void BM_PostToMain(benchmark::State& state) {
  auto loop = platform::gtk::open_glib_loop();
  LoopOnly toolkit(*loop);
  auto main = std::make_shared<MainThread>(toolkit);
  std::uint64_t handled = 0;
  std::uint64_t sum = 0;
  main->set_dispatch([&](MainThread& m, AppState&, UiEvent event) {
    sum += std::get<ui_events::InitialShowTimer>(event).generation;
    if (++handled % (kThreads * kPerThread) == 0) m.toolkit().quit();
  });
  auto [sender, receiver] = make_ui_channel(main->drain_request());
  main->install_ui_receiver(std::move(receiver));
  main->install_app_state({});
  for (auto _ : state) {
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&sender] {
        for (int i = 0; i < kPerThread; ++i) {
          post_to_main(sender, UiEvent{ui_events::InitialShowTimer{static_cast<std::uint64_t>(i)}});
        }
      });
    }
    loop->run();
    for (auto& p : producers) p.join();
  }
  // Surplus drain requests still queued find the channel empty.
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kThreads * kPerThread);
}
BENCHMARK(BM_PostToMain)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MutexDequeEventfd(benchmark::State& state) {
  std::mutex mutex;
  std::deque<UiEvent> queue;
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  std::uint64_t sum = 0;
  for (auto _ : state) {
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) {
          {
            std::lock_guard lock(mutex);
            queue.push_back(UiEvent{ui_events::InitialShowTimer{static_cast<std::uint64_t>(i)}});
          }
          const std::uint64_t one = 1;
          (void)!::write(wake, &one, sizeof one);
        }
      });
    }
    int handled = 0;
    std::deque<UiEvent> taken;
    while (handled < kThreads * kPerThread) {
      std::uint64_t count;
      (void)!::read(wake, &count, sizeof count);
      {
        std::lock_guard lock(mutex);
        taken.swap(queue);
      }
      for (auto& event : taken) sum += std::get<ui_events::InitialShowTimer>(event).generation;
      handled += static_cast<int>(taken.size());
      taken.clear();
    }
    for (auto& p : producers) p.join();
  }
  ::close(wake);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kThreads * kPerThread);
}
BENCHMARK(BM_MutexDequeEventfd)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
