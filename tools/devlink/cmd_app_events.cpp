// devlink app-events SECONDS: installs the launcher's application delegate and starts its power
// monitor, runs the main loop for SECONDS and prints each event as it comes: "reopen", "menu N"
// (the menu handler's tags), "sleep" and "wake" (the power monitor's callbacks).
// The events come from the platform's stand-in (KESU_PLATFORM_SIM and its control socket);
// without a power service standard error says so and the loop runs all the same.
//
// devlink alert TITLE TEXT warning|informational BUTTON...: shows the launcher's alert and
// prints the index of the chosen button.
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "launcher/app/alert.h"
#include "launcher/app/app_delegate.h"
#include "launcher/app/main_thread.h"
#include "launcher/app/power_monitor.h"
#include "platform/main_queue.h"

namespace kesu::devlink {

namespace {

void say_event(std::string_view line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::cout << line << std::endl;
}

}  // namespace

int cmd_app_events(Args args) {
  constexpr std::string_view kUsage = "app-events SECONDS";
  if (args.size() != 1) return usage(kUsage);
  const auto seconds = parse_i64(args[0]);
  if (!seconds || *seconds < 0) return usage(kUsage);

  launcher::install_app_delegate(
      [] { say_event("reopen"); },
      [](std::int64_t tag) { say_event("menu " + std::to_string(tag)); });
  auto power = launcher::start_power_monitor(launcher::PowerCallbacks{
      .wake = [] { say_event("wake"); }, .sleep = [] { say_event("sleep"); }});
  if (!power) std::cerr << "devlink: power: " << power.error() << '\n';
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
