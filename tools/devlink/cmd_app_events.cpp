// devlink app-events SECONDS: installs the launcher's application delegate and, on a power
// thread, its power callback, runs the main loop for SECONDS and prints each event as it comes:
// "reopen", "menu N" (the menu handler's tags), "sleep" and "wake" (the power callback's sink).
// The events come from the platform's stand-in (KESU_PLATFORM_SIM and its control socket);
// without a power service standard error says so and the loop runs all the same.
//
// devlink alert TITLE TEXT warning|informational BUTTON...: shows the launcher's alert and
// prints the index of the chosen button.
#include <chrono>
#include <condition_variable>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "launcher/app/alert.h"
#include "launcher/app/app_delegate.h"
#include "launcher/app/main_thread.h"
#include "launcher/app/power_events.h"
#include "platform/main_queue.h"
#include "platform/power.h"
#include "platform/run_loop.h"

namespace kesu::devlink {

namespace {

void say(std::string_view line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::cout << line << std::endl;
}

// The power thread: registers the callback, runs its run loop until the stop source fires.
class PowerThread {
 public:
  PowerThread() {
    std::promise<std::shared_ptr<platform::RunLoop>> started;
    auto ready = started.get_future();
    thread_ = std::jthread([this, &started] {
      launcher::PowerContext context;
      context.sink = [](bool awake) { say(awake ? "wake" : "sleep"); };
      auto connection = platform::power::register_for_system_power(
          [&context](platform::power::Message message, platform::power::NotificationId id) {
            launcher::power_event_callback(context, message, id);
          });
      std::shared_ptr<platform::RunLoop::Source> source;
      if (connection) source = connection->run_loop_source();
      if (!connection || !source) {
        std::cerr << "devlink: power: "
                  << (connection ? "iokit_runloop_source_failed" : "iokit_register_power_failed")
                  << '\n';
        started.set_value(nullptr);
        return;
      }
      context.connection = connection.get();
      auto loop = platform::RunLoop::current();
      loop->add_source(source);
      loop->add_source(stop_);
      started.set_value(loop);
      loop->run();
      loop->remove_source(stop_);
      loop->remove_source(source);
    });
    loop_ = ready.get();
  }
  ~PowerThread() {
    if (loop_) {
      stop_->signal();
      loop_->wake();
    }
  }
  PowerThread(const PowerThread&) = delete;
  PowerThread& operator=(const PowerThread&) = delete;

 private:
  std::shared_ptr<platform::RunLoop::Source> stop_ =
      std::make_shared<platform::RunLoop::Source>(launcher::stop_current_run_loop);
  std::shared_ptr<platform::RunLoop> loop_;
  std::jthread thread_;
};

}  // namespace

int cmd_app_events(Args args) {
  constexpr std::string_view kUsage = "app-events SECONDS";
  if (args.size() != 1) return usage(kUsage);
  const auto seconds = parse_i64(args[0]);
  if (!seconds || *seconds < 0) return usage(kUsage);

  launcher::install_app_delegate([] { say("reopen"); },
                                 [](std::int64_t tag) { say("menu " + std::to_string(tag)); });
  PowerThread power;
  std::jthread timer([wait = std::chrono::seconds(*seconds)](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, wait, [] { return false; });
    platform::main_queue::stop();
  });
  launcher::run_application();
  return 0;
}

int cmd_alert(Args args) {
  constexpr std::string_view kUsage = "alert TITLE TEXT warning|informational BUTTON...";
  if (args.size() < 3) return usage(kUsage);
  platform::alert::Style style;
  if (args[2] == "warning") {
    style = platform::alert::Style::warning;
  } else if (args[2] == "informational") {
    style = platform::alert::Style::informational;
  } else {
    return usage(kUsage);
  }
  std::vector<std::string_view> buttons(args.begin() + 3, args.end());
  std::cout << launcher::show_alert(args[0], args[1], style, buttons) << '\n';
  return std::cout.flush() ? 0 : 1;
}

}  // namespace kesu::devlink
