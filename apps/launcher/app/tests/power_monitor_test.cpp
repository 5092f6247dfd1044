// The power monitor on the platform's stand-in: the system's messages reach the callbacks in
// order through the monitor's two threads, a failed start leaves no thread, a stop right after
// the start returns, and the launcher's wake work wakes the renew timer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "launcher/app/power_monitor.h"
#include "platform/sim/application.h"
#include "platform/sim/sim.h"

namespace kesu::launcher {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

platform::sim::Sim* use(const std::string& knobs) {
  auto scenario = platform::sim::read_scenario(
      R"({"displays":[{"id":1,"main":true,"bounds":[0,0,1440,900]}],"knobs":{)" + knobs + "}}");
  EXPECT_TRUE(scenario.has_value()) << scenario.error();
  auto sim = platform::sim::use(*scenario);
  EXPECT_TRUE(sim.has_value()) << sim.error();
  return sim ? *sim : nullptr;
}

// The names of this process's threads that belong to a power monitor.
std::vector<std::string> power_threads() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::string name;
    std::ifstream comm(task.path() / "comm");
    std::getline(comm, name);
    if (name.starts_with("vaxo-power")) names.push_back(name);
  }
  return names;
}

// Whether the monitor's threads are gone: a joined thread can linger in /proc for a moment.
bool no_power_threads() {
  for (int i = 0; i < 500; ++i) {
    if (power_threads().empty()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Collects what the dispatch thread calls.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  void add(std::string event) {
    {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
    }
    changed.notify_all();
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return events.size() >= count; });
  }
};

TEST(PowerMonitor, MessagesReachTheCallbacksInOrder) {
  platform::sim::Sim* sim = use("");
  ASSERT_NE(sim, nullptr);
  Seen seen;
  auto monitor = start_power_monitor(
      PowerCallbacks{.wake = [&] { seen.add("wake"); }, .sleep = [&] { seen.add("sleep"); }});
  ASSERT_TRUE(monitor) << monitor.error();
  for (const char* message :
       {"powered_on", "powered_on", "can_sleep", "will_sleep", "powered_on"}) {
    ASSERT_TRUE(sim->apply(std::string(R"({"op":"power","message":")") + message + "\"}"));
  }
  ASSERT_TRUE(seen.wait_for(4));
  stop_power_monitor(*monitor);
  EXPECT_EQ(seen.events, (std::vector<std::string>{"wake", "wake", "sleep", "wake"}));
  EXPECT_TRUE(no_power_threads());
}

TEST(PowerMonitor, FailedStartsLeaveNoThread) {
  const struct {
    const char* knobs;
    const char* error;
  } cases[] = {
      {R"("power_register_fails":true)", "iokit_register_power_failed"},
      {R"("power_source_fails":true)", "iokit_runloop_source_failed"},
  };
  for (const auto& c : cases) {
    ASSERT_NE(use(c.knobs), nullptr);
    auto monitor = start_power_monitor(PowerCallbacks{});
    ASSERT_FALSE(monitor);
    EXPECT_EQ(monitor.error(), c.error);
    EXPECT_TRUE(no_power_threads());
  }
}

TEST(PowerMonitor, StopRightAfterStartAndTwice) {
  ASSERT_NE(use(""), nullptr);
  for (int i = 0; i < 20; ++i) {
    auto monitor = start_power_monitor(PowerCallbacks{});
    ASSERT_TRUE(monitor) << monitor.error();
    stop_power_monitor(*monitor);
    stop_power_monitor(*monitor);
  }
  EXPECT_TRUE(no_power_threads());
}

TEST(PowerMonitor, AWakeWakesTheRenewTimerWithTheForgetFlag) {
  platform::sim::Sim* sim = use("");
  ASSERT_NE(sim, nullptr);
  auto slot = std::make_shared<RenewTimerSlot>();
  wake_after_sleep(*slot);  // no timer yet: nothing to wake
  auto control = std::make_shared<RenewTimerControl>();
  control->last_due = 1700000000;
  {
    std::lock_guard lock(slot->mutex);
    slot->control = control;
  }
  auto monitor = start_power_monitor(slot);
  ASSERT_TRUE(monitor) << monitor.error();
  ASSERT_TRUE(sim->apply(R"({"op":"power","message":"will_sleep"})"));
  ASSERT_TRUE(sim->apply(R"({"op":"power","message":"powered_on"})"));
  {
    std::unique_lock lock(control->mutex);
    ASSERT_TRUE(control->changed.wait_for(lock, 10s, [&] { return control->change_counter > 0; }));
    EXPECT_FALSE(control->last_due.has_value());
  }
  stop_power_monitor(*monitor);
  EXPECT_EQ(control->change_counter, 1u);
}

}  // namespace
}  // namespace kesu::launcher
