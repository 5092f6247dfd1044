// The agent's standard-error lines the launcher reacts to, and the two that mark a run as
// connected.
#include "launcher/supervisor/status_lines.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "launcher/files/tests/scratch_dir.h"
#include "launcher/supervisor/lifetime_log.h"
#include "launcher/supervisor/supervisor.h"

namespace kesu::launcher {
namespace {

using testing::ScratchDir;
namespace fs = std::filesystem;

std::string describe(const AgentLine& line) {
  if (std::holds_alternative<AgentConnected>(line)) return "connected";
  if (std::holds_alternative<AgentResumed>(line)) return "resumed";
  if (const auto* stopped = std::get_if<AgentStopped>(&line)) return "stopped:" + stopped->reason;
  return "ignored";
}

TEST(StatusLines, Forms) {
  const std::string long_reason(81, 'a');
  struct Case {
    std::string line;
    const char* expected;
  };
  const Case cases[] = {
      {"device-agent connected; local commands: pause, resume, stop", "connected"},
      {"device-agent connected; local commands: pause, resume, stop\r\n\r", "connected"},
      {"device-agent connected; local commands: pause, resume, stop ", "ignored"},
      {" device-agent connected; local commands: pause, resume, stop", "ignored"},
      {"device-agent link resumed\n", "resumed"},
      {"device-agent link resumed now", "ignored"},
      {"device-agent stopped: link_refused\r\n", "stopped:link_refused"},
      {"device-agent stopped: client_update_required", "stopped:client_update_required"},
      {"device-agent stopped: usage_config_path_and_optional_allow_loopback_development",
       "stopped:usage_config_path_and_optional_allow_loopback_development"},
      {"device-agent stopped: wgc_stream_ended", "stopped:wgc_stream_ended"},
      {"device-agent stopped: " + long_reason, "ignored"},
      {"device-agent stopped: not_a_reason", "ignored"},
      {"device-agent stopped: ", "ignored"},
      {"device-agent stopped: link_refused ", "ignored"},
      {"device-agent stopped:link_refused", "ignored"},
      {"", "ignored"},
      {"\r\n", "ignored"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(classify_agent_line(c.line)), c.expected) << c.line;
  EXPECT_TRUE(is_device_stop_reason("action_backpressure"));
  EXPECT_FALSE(is_device_stop_reason("Link_refused"));
}

TEST(StatusLines, StopLinesAppendTheLaunchersDeviceErrorLine) {
  ScratchDir dir;
  LauncherPaths paths{dir.root(), dir.root() / "cache", dir.root() / "run", dir.root()};
  auto supervisor = Supervisor::create(paths, nullptr, nullptr);
  // Two stop lines of one run: both are appended; no lifetime event for either.
  handle_agent_line(*supervisor, 77, "device-agent stopped: connect_failed\n");
  handle_agent_line(*supervisor, 77, "device-agent stopped: link_refused\r\n");
  handle_agent_line(*supervisor, 77, "device-agent stopped: nonsense\n");
  std::ifstream in(dir.root() / "client-device-errors.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_TRUE(lines[0].starts_with(R"({"code":"connect_failed","pid":77,"reason":null,"utc":")"));
  EXPECT_TRUE(lines[1].starts_with(R"({"code":"link_refused","pid":77,"reason":null,"utc":")"));
  EXPECT_FALSE(fs::exists(dir.root() / kLifetimeLog));

  handle_agent_line(*supervisor, 77, "device-agent link resumed");
  std::ifstream events(dir.root() / kLifetimeLog);
  std::string event;
  std::getline(events, event);
  EXPECT_TRUE(event.starts_with(R"({"crash_record_exists":null,"exit_code":null,"forced":null,)"
                                R"("normal":null,"operation":"device_resumed","pid":77,)"))
      << event;
}

}  // namespace
}  // namespace kesu::launcher
