#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/scratch_dir.h"
#include "launcher/account/tests/scripted_backend.h"
#include "launcher/program/interactive.h"
#include "launcher/startup/launch_mode.h"
#include "platform/sim/sim.h"

namespace kesu::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kesu::testing::ScratchDir;

TEST(LaunchMode, SelectsOneModeOrNone) {
  using enum LaunchMode;
  struct Case {
    std::vector<std::string_view> arguments;
    std::optional<LaunchMode> mode;
  };
  const Case cases[] = {
      {{}, interactive},
      {{"-psn_0_12345"}, interactive},
      {{"-psn_"}, interactive},
      {{"-psn"}, std::nullopt},
      {{"--startup"}, login_item},
      {{"--startup", "--automatic"}, login_item},
      {{"--automatic", "--startup"}, login_item},
      {{"-psn_1", "--automatic", "-psn_2", "--startup"}, login_item},
      {{"--automatic"}, std::nullopt},
      {{"--startup", "--startup"}, std::nullopt},
      {{"--startup", "--register"}, std::nullopt},
      {{"--startup", "--automatic", "--register"}, std::nullopt},
      {{"--Startup"}, std::nullopt},
      {{"--startup=1"}, std::nullopt},
      {{"--register", "-psn_0_1"}, register_device},
      {{"--forget-local"}, forget_local},
      {{"--check-prerequisites"}, check_prerequisites},
      {{"--update-diagnostic-check"}, update_diagnostic_check},
      {{"--check-updates"}, check_updates},
      {{"--update-worker"}, update_worker},
      {{"--repair-last-update"}, repair_last_update},
      {{"--repair-update-worker"}, repair_update_worker},
      {{"--check-updates", "--repair-last-update"}, std::nullopt},
      {{""}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(select_launch_mode(c.arguments), c.mode)
        << (c.arguments.empty() ? "(none)" : c.arguments[0]);
  }
}

bool power_threads_gone() {
  for (int i = 0; i < 500; ++i) {
    bool found = false;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
      std::string name;
      std::ifstream(task.path() / "comm") >> name;
      found = found || name.starts_with("vaxo-power");
    }
    if (!found) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The teardown after the event loop returns: every thread the start made is ended, both socket
// files are gone, the renew timer stops although the session hooks still hold its slot, and the
// lock is free for the next launcher.
TEST(InteractiveSession, TearDownEndsEveryThreadAndReleasesTheLockLast) {
  auto scenario =
      platform::sim::read_scenario(R"({"displays":[{"id":1,"main":true,"bounds":[0,0,800,600]}]})");
  ASSERT_TRUE(scenario) << scenario.error();
  ASSERT_TRUE(platform::sim::use(*scenario));
  ScratchDir dir("teardown");
  const fs::path runtime = dir.root() / "run";
  const fs::path lock_path = dir.root() / "data" / "session-owner.lock";

  InteractiveSession s;
  auto lock = acquire_session_owner_lock(lock_path);
  ASSERT_TRUE(lock && std::holds_alternative<SessionOwnerLock>(*lock));
  s.lock = std::move(std::get<SessionOwnerLock>(*lock));
  s.coordinator =
      SessionCoordinator::create(std::make_unique<scripted::ScriptedBackend>(), std::nullopt);
  s.renew_timer = std::make_shared<RenewTimerSlot>();
  const std::shared_ptr<RenewTimerSlot> held_by_hooks = s.renew_timer;
  auto control = std::make_shared<RenewTimerControl>();
  {
    std::lock_guard guard(s.renew_timer->mutex);
    s.renew_timer->control = control;
    s.renew_timer->thread = std::thread(renew_timer_thread, s.coordinator, control);
  }
  auto monitor = start_power_monitor(s.renew_timer);
  ASSERT_TRUE(monitor) << monitor.error();
  s.power_monitor.emplace(std::move(*monitor));
  auto reopen = start_reopen_server(
      runtime, {.activate_chat = [] {}, .install_request = [] { return false; }}, ReopenPeers{});
  ASSERT_TRUE(reopen) << reopen.error();
  s.reopen_server = *reopen;
  auto server = start_session_server(
      runtime, "/bin/sh", [](const SessionRequest&) { return Document::object(); },
      std::make_shared<SessionSubscribers>());
  ASSERT_TRUE(server) << server.error();
  s.session_server = *server;
  const fs::path session_socket = (*server)->socket_path();
  server->reset();
  ASSERT_TRUE(fs::exists(runtime / "reopen.sock"));
  ASSERT_TRUE(fs::exists(session_socket));
  auto busy = acquire_session_owner_lock(lock_path);
  ASSERT_TRUE(busy && std::holds_alternative<LockBusy>(*busy));

  s.tear_down();

  EXPECT_TRUE(power_threads_gone());
  EXPECT_FALSE(fs::exists(runtime / "reopen.sock"));
  EXPECT_FALSE(fs::exists(session_socket));
  EXPECT_TRUE(control->stopped);
  EXPECT_FALSE(held_by_hooks->thread.joinable());
  EXPECT_EQ(held_by_hooks->control, nullptr);
  EXPECT_EQ(s.coordinator, nullptr);
  auto again = acquire_session_owner_lock(lock_path);
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<SessionOwnerLock>(*again));
  s.tear_down();  // a second teardown finds nothing left
}

}  // namespace
}  // namespace kesu::launcher
