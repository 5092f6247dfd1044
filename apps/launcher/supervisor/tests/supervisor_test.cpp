// Agent supervision with a shell script standing in for the agent: what each kind of end is
// recorded as, the restarts and the circuit breaker, the stop line and a stop that has to kill.
// The script reads what to do from "plan" in the data folder, so each run may differ.
#include "launcher/supervisor/supervisor.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "launcher/files/tests/scratch_dir.h"
#include "launcher/supervisor/lifetime_log.h"
#include "launcher/supervisor/status_lines.h"

namespace kesu::launcher {
namespace {

using testing::ScratchDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// $2 is the path of device.json in the data folder; the plan is a script run by this shell.
constexpr const char* kAgent = R"sh(#!/bin/sh
dir=$(dirname "$2")
echo "$$" >> "$dir/pids"
. "$dir/plan"
)sh";

constexpr const char* kConnected = "device-agent connected; local commands: pause, resume, stop";

struct Events {
  std::vector<std::string> operations;
  std::vector<Document> lines;
};

Events read_events(const fs::path& data_dir) {
  Events events;
  std::ifstream in(data_dir / kLifetimeLog);
  for (std::string line; std::getline(in, line);) {
    auto doc = parse_document(line).value();
    events.operations.emplace_back(find_text_member(doc, "operation").value());
    events.lines.push_back(std::move(doc));
  }
  return events;
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.data_dir = dir_.root() / "data";
    paths_.legacy_dir = dir_.root() / "legacy";
    paths_.runtime_dir = dir_.root() / "run";
    fs::create_directories(paths_.data_dir);
    fs::create_directories(paths_.legacy_dir / "dev-1");
    agent_ = dir_.root() / "agent.sh";
    std::ofstream(agent_) << kAgent;
    fs::permissions(agent_, fs::perms::owner_all);
    supervisor_ = Supervisor::create(paths_, nullptr, nullptr, limits_);
    control_ = DeviceControl{supervisor_, [this](std::string_view kind) { return spawn(kind); }};
  }

  std::expected<StartedDevice, std::string> spawn(std::string_view kind) {
    ++spawns_;
    auto agent =
        spawn_device_agent(agent_, paths_.data_dir, false, kind, base::SecretString::from("token"));
    if (!agent) return std::unexpected(agent.error());
    return StartedDevice{"dev-1", std::move(*agent)};
  }

  void plan(std::string_view script) { std::ofstream(paths_.data_dir / "plan") << script; }

  // Waits until the log holds `operation` `times` times, then a little for stray events.
  Events wait_for(std::string_view operation, int times = 1) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      auto events = read_events(paths_.data_dir);
      if (std::ranges::count(events.operations, operation) >= times) {
        std::this_thread::sleep_for(150ms);
        return read_events(paths_.data_dir);
      }
    }
    ADD_FAILURE() << "no " << operation;
    return read_events(paths_.data_dir);
  }

  ScratchDir dir_;
  LauncherPaths paths_;
  fs::path agent_;
  StopLimits limits_{15000ms, 5000ms};
  std::shared_ptr<Supervisor> supervisor_;
  DeviceControl control_;
  std::atomic<int> spawns_{0};
};

TEST_F(SupervisorTest, FailureBeforeConnectionIsNotRestarted) {
  plan("echo 'device-agent stopped: invalid_device_token' >&2; sleep 0.2; exit 1\n");
  ASSERT_TRUE(start_device_agent(control_, "user"));
  const auto events = wait_for("device_failed_before_connection");
  EXPECT_EQ(events.operations, (std::vector<std::string>{"device_started", "device_exited",
                                                         "device_failed_before_connection"}));
  const Document& last = events.lines.back();
  EXPECT_EQ(find_text_member(last, "reason"), "invalid_device_token");
  EXPECT_EQ(int64_of(find_member(last, "exit_code")), 1);
  EXPECT_EQ(find_member(last, "normal")->get<bool>(), false);
  EXPECT_EQ(spawns_.load(), 1);
  EXPECT_EQ(supervisor_->agent_view().state, ChildState::none);
  std::ifstream errors(paths_.data_dir / "client-device-errors.jsonl");
  std::string line;
  std::getline(errors, line);
  EXPECT_TRUE(line.starts_with(R"({"code":"invalid_device_token","pid":)")) << line;
  EXPECT_NE(line.find(R"("reason":null,"utc":")"), std::string::npos) << line;
}

TEST_F(SupervisorTest, ConnectedCrashesRestartUntilTheBreakerOpens) {
  plan(std::string("echo '") + kConnected + "' >&2; sleep 0.2; exit 3\n");
  ASSERT_TRUE(start_device_agent(control_, "user"));
  const auto events = wait_for("device_restart_circuit_open");
  std::this_thread::sleep_for(300ms);
  const auto after = read_events(paths_.data_dir);
  EXPECT_EQ(std::ranges::count(after.operations, "device_started"), 6);
  EXPECT_EQ(std::ranges::count(after.operations, "device_restarted_after_connection"), 5);
  EXPECT_EQ(std::ranges::count(after.operations, "device_exited"), 6);
  EXPECT_EQ(after.operations.back(), "device_restart_circuit_open");
  EXPECT_EQ(find_text_member(after.lines.back(), "reason"), "device_restart_circuit_open");
  EXPECT_EQ(spawns_.load(), 6);
  EXPECT_EQ(supervisor_->agent_view().last_outcome->reason, "device_restart_circuit_open");

  // An explicit start clears the breaker.
  plan("exit 0\n");
  ASSERT_TRUE(start_device_agent(control_, "user"));
  (void)wait_for("device_exited", 7);
}

TEST_F(SupervisorTest, RefusalIsNeverRestarted) {
  std::ofstream(paths_.legacy_dir / "dev-1" / "client-device-errors.jsonl")
      << R"({"code":"link_refused","close_code":1008,"reason":"account_device_active"})"
         "\n";
  plan(
      "printf '%s\\n' '{\"code\":\"link_refused\",\"close_code\":1008,"
      "\"reason\":\"same_device_active\"}' >> \"$(dirname \"$dir\")/legacy/dev-1/"
      "client-device-errors.jsonl\"\n"
      "echo 'device-agent stopped: link_refused' >&2; sleep 0.2; exit 23\n");
  ASSERT_TRUE(start_device_agent(control_, "user"));
  const auto events = wait_for("device_restart_refused");
  EXPECT_EQ(events.operations, (std::vector<std::string>{"device_started", "device_refused",
                                                         "device_restart_refused"}));
  EXPECT_EQ(find_text_member(events.lines[1], "reason"), "same_device_active");
  EXPECT_EQ(find_member(events.lines[1], "crash_record_exists")->get<bool>(), false);
  EXPECT_EQ(spawns_.load(), 1);
  std::ifstream errors(paths_.data_dir / "client-device-errors.jsonl");
  std::string line;
  std::getline(errors, line);
  EXPECT_NE(line.find(R"("reason":"same_device_active")"), std::string::npos) << line;
}

TEST_F(SupervisorTest, UpdateRequiredRulesOutTheRestart) {
  std::atomic<int> hook_calls{0};
  supervisor_->set_update_required_hook([&] { ++hook_calls; });
  plan(std::string("echo '") + kConnected +
       "' >&2; echo 'device-agent stopped: client_update_required' >&2; sleep 0.3; exit 1\n");
  ASSERT_TRUE(start_device_agent(control_, "user"));
  const auto events = wait_for("device_exited");
  EXPECT_EQ(events.operations,
            (std::vector<std::string>{"device_started", "device_connected", "device_exited"}));
  EXPECT_TRUE(supervisor_->update_required()->load());
  EXPECT_EQ(hook_calls.load(), 1);
  EXPECT_EQ(spawns_.load(), 1);
}

TEST_F(SupervisorTest, StopLineEndsTheAgent) {
  plan(std::string("echo '") + kConnected +
       "' >&2; while read -r l; do [ \"$l\" = stop ] && exit 0; done; exit 9\n");
  const auto pid = start_device_agent(control_, "user");
  ASSERT_TRUE(pid);
  (void)wait_for("device_connected");
  EXPECT_EQ(start_device_agent(control_, "user"), std::unexpected("device_already_running"));
  EXPECT_EQ(spawns_.load(), 1);
  const ChildOutcome outcome = stop_device_agent(*supervisor_, /*strict=*/true);
  EXPECT_EQ(outcome, (ChildOutcome{std::nullopt, true, 0, true, false}));
  const auto events = wait_for("device_stop_settled");
  EXPECT_EQ(events.operations, (std::vector<std::string>{"device_started", "device_connected",
                                                         "device_stop_settled"}));
  EXPECT_EQ(int64_of(find_member(events.lines.back(), "pid")), *pid);
  EXPECT_EQ(find_member(events.lines.back(), "normal")->get<bool>(), true);
}

TEST_F(SupervisorTest, StopWithoutAgentSettlesWithPidZero) {
  const ChildOutcome outcome = stop_device_agent(*supervisor_, false);
  EXPECT_EQ(outcome, (ChildOutcome{std::nullopt, true, 0, true, false}));
  const auto events = read_events(paths_.data_dir);
  ASSERT_EQ(events.operations, std::vector<std::string>{"device_stop_settled"});
  EXPECT_EQ(int64_of(find_member(events.lines[0], "pid")), 0);
}

class HungAgentTest : public SupervisorTest {
 protected:
  HungAgentTest() { limits_ = {200ms, 200ms}; }
};

TEST_F(HungAgentTest, StopKillsAnAgentThatIgnoresItsStopLineAndSigterm) {
  // "armed" marks the trap set: a SIGTERM before it would end the agent unforced.
  plan("trap '' TERM; exec 0<&-; : > \"$dir/armed\"; while :; do sleep 0.05; done\n");
  ASSERT_TRUE(start_device_agent(control_, "user"));
  for (auto end = std::chrono::steady_clock::now() + 10s;
       !fs::exists(paths_.data_dir / "armed") && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fs::exists(paths_.data_dir / "armed"));
  const ChildOutcome outcome = stop_device_agent(*supervisor_, false);
  EXPECT_EQ(outcome, (ChildOutcome{std::nullopt, true, -1, true, true}));
  const auto events = wait_for("device_stop_settled");
  EXPECT_EQ(find_member(events.lines.back(), "forced")->get<bool>(), true);
}

TEST_F(HungAgentTest, SigtermWithinTheGraceIsNotForced) {
  plan("exec 0<&-; while :; do sleep 0.05; done\n");
  ASSERT_TRUE(start_device_agent(control_, "user"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stop_device_agent(*supervisor_, false),
            (ChildOutcome{std::nullopt, true, -1, true, false}));
}

}  // namespace
}  // namespace kesu::launcher
