// The agent's environment, command line and standard streams, seen from a script standing in
// for the agent.
#include "launcher/supervisor/agent_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <thread>

#include "launcher/files/tests/scratch_dir.h"
#include "launcher/supervisor/agent_lines.h"
#include "launcher/supervisor/child_environment.h"

namespace kesu::launcher {
namespace {

using testing::ScratchDir;
namespace fs = std::filesystem;

TEST(ChildEnvironment, KeepsAllowedNamesInOrderThenTheExtraPairs) {
  const char* environment[] = {"HOME=/home/u",
                               "HTTPS_PROXY=http://p:3128",
                               "LD_PRELOAD=/x.so",
                               "HOMER=no",
                               "https_proxy=http://q:3128",
                               "KESU_DEVICE_TOKEN=stale",
                               "PATH=/usr/bin=/bin",
                               "LC_MONETARY=fr_FR",
                               "=odd",
                               "noequals",
                               "DISPLAY=:0",
                               "XDG_CACHE_HOME=/c",
                               "KESU_APP_TOKEN=leak",
                               "LANG="};
  const EnvironmentPair extra[] = {{"KESU_DEVICE_TOKEN", "fresh"}, {"HOME", "/other"}};
  const std::vector<EnvironmentPair> expected = {
      {"HTTPS_PROXY", "http://p:3128"}, {"https_proxy", "http://q:3128"},
      {"PATH", "/usr/bin=/bin"},        {"DISPLAY", ":0"},
      {"XDG_CACHE_HOME", "/c"},         {"LANG", ""},
      {"KESU_DEVICE_TOKEN", "fresh"},   {"HOME", "/other"}};
  EXPECT_EQ(child_environment(environment, extra), expected);
  EXPECT_EQ(child_environment(environment, {}).front(), (EnvironmentPair{"HOME", "/home/u"}));
}

// A stand-in agent that reports what it was given on its standard error.
constexpr const char* kScript = R"sh(#!/bin/sh
echo "to standard output"
echo "args:$*" >&2
read -r line
echo "stdin:$line" >&2
echo "stdout:$(readlink /proc/$$/fd/1)" >&2
echo "group:$(cut -d' ' -f5 /proc/$$/stat) pid:$$" >&2
grep SigIgn /proc/$$/status >&2
for fd in /proc/$$/fd/*; do echo "fd:$(readlink "$fd")" >&2; done
env | sort | sed 's/^/env:/' >&2
exit 7
)sh";

struct AgentRun {
  std::vector<std::string> lines;
  int status = 0;
};

AgentRun run(const AgentProcess& agent, std::string_view input) {
  (void)base::write_all(agent.input.get(), input);
  AgentRun out;
  AgentLineReader lines(agent.errors.get(), kAgentLineLimit);
  while (auto line = lines.next()) out.lines.emplace_back(*line);
  EXPECT_EQ(::waitpid(agent.pid, &out.status, 0), agent.pid);
  return out;
}

bool has(const std::vector<std::string>& lines, std::string_view line) {
  return std::ranges::find(lines, line) != lines.end();
}

TEST(SpawnDeviceAgent, StartsTheAgentWithItsCommandLineStreamsAndEnvironmentOnly) {
  ScratchDir dir;
  const fs::path agent = dir.write("agent", kScript);
  fs::permissions(agent, fs::perms::owner_all);
  // Inherited state that must not reach the agent: a variable outside the allow-list, a
  // descriptor without close-on-exec, an ignored SIGPIPE.
  ::setenv("HOME", "/home/agent-test", 1);
  ::setenv("KESU_OUTSIDE_VARIABLE", "1", 1);
  const fs::path marker = dir.write("leak-marker", "");
  const int leaked = ::open(marker.c_str(), O_RDONLY);
  std::signal(SIGPIPE, SIG_IGN);

  auto spawned =
      spawn_device_agent(agent, dir / "data", true, "user", base::SecretString::from("tok-123"));
  ::close(leaked);
  ASSERT_TRUE(spawned) << spawned.error();
  const AgentRun r = run(*spawned, "hello\n");
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 7);

  const std::string config = (dir / "data/device.json").native();
  EXPECT_TRUE(
      has(r.lines, "args:--config " + config + " --allow-loopback-development --start user"));
  EXPECT_TRUE(has(r.lines, "stdin:hello"));
  EXPECT_TRUE(has(r.lines, "stdout:/dev/null"));
  EXPECT_FALSE(has(r.lines, "to standard output"));
  const std::string pid = std::to_string(spawned->pid);
  EXPECT_TRUE(has(r.lines, "group:" + pid + " pid:" + pid));
  // SIGPIPE is back at its default action (the C library keeps two signals of its own ignored).
  const auto ignored = std::ranges::find_if(
      r.lines, [](const std::string& l) { return l.starts_with("SigIgn:\t"); });
  ASSERT_NE(ignored, r.lines.end());
  EXPECT_EQ(std::stoull(ignored->substr(8), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_FALSE(has(r.lines, "fd:" + marker.native()));
  EXPECT_TRUE(has(r.lines, "env:HOME=/home/agent-test"));
  EXPECT_TRUE(has(r.lines, "env:KESU_DEVICE_TOKEN=tok-123"));
  EXPECT_FALSE(has(r.lines, "env:KESU_OUTSIDE_VARIABLE=1"));
  ::unsetenv("KESU_OUTSIDE_VARIABLE");
}

// The launcher's end must end the agent (which by itself ignores the end of its input), also
// when the thread that started it has long ended, as the cold start's thread has.
TEST(SpawnDeviceAgent, TheAgentOfAThreadThatEndedRunsOnWithAParentDeathSignal) {
  ScratchDir dir;
  const fs::path agent = dir.write("agent", R"py(#!/usr/bin/python3
import ctypes, sys
sig = ctypes.c_int(0)
ctypes.CDLL(None).prctl(2, ctypes.byref(sig))  # PR_GET_PDEATHSIG
sys.stdin.readline()
sys.stderr.write("pdeathsig:%d\n" % sig.value)
)py");
  fs::permissions(agent, fs::perms::owner_all);
  std::optional<std::expected<AgentProcess, std::string>> spawned;
  std::thread([&] {
    spawned = spawn_device_agent(agent, dir.root(), false, "user", base::SecretString::from("t"));
  }).join();
  ASSERT_TRUE(*spawned) << spawned->error();
  const AgentRun r = run(**spawned, "go\n");
  ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status);
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
  EXPECT_EQ(r.lines, std::vector<std::string>{"pdeathsig:" + std::to_string(SIGTERM)});
}

TEST(SpawnDeviceAgent, RefusesAnUnknownStartKindAndReportsAFailedStart) {
  ScratchDir dir;
  const auto token = base::SecretString::from("t");
  for (const char* kind : {"Automatic", "", "users"}) {
    EXPECT_EQ(spawn_device_agent("/bin/true", dir.root(), false, kind, token).error(),
              "invalid_device_start_kind");
  }
  EXPECT_EQ(spawn_device_agent(dir / "missing", dir.root(), false, "automatic", token).error(),
            "spawn_device_failed:No such file or directory (os error 2)");
  const fs::path plain = dir.write("not-executable", "#!/bin/sh\n");
  EXPECT_EQ(spawn_device_agent(plain, dir.root(), false, "automatic", token).error(),
            "spawn_device_failed:Permission denied (os error 13)");
}

}  // namespace
}  // namespace kesu::launcher
