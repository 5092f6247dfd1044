#include "device-agent/process/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "base/async/runtime.h"
#include "device-agent/process/tests/processes.h"
#include "device-agent/run/exit.h"

namespace kesu::device_agent::process {
namespace {

using namespace std::chrono_literals;

// Everything the child wrote on its standard output, and how it ended.
struct Ran {
  std::string out;
  WaitResult status;
};

Ran run(ChildSpec spec) {
  spec.out = Stdio::pipe;
  auto child = Child::spawn(spec);
  if (!child) return {"", WaitResult(std::unexpect, child.error())};
  base::UniqueFd out = child->take_stdout();
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out.get(), buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return {text, child->wait_blocking()};
}

ChildSpec shell(std::string script) {
  ChildSpec spec;
  spec.program = "sh";
  spec.args = {"-c", std::move(script)};
  return spec;
}

// Whether /proc still shows the process (a zombie too).
bool exists(pid_t pid) {
  return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0;
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (exists(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ChildProcess, EnvironmentDropsTheDeviceTokenAndSetsOverrides) {
  ::setenv("KESU_DEVICE_TOKEN", "secret-token", 1);
  ::setenv("LC_ALL", "C", 1);
  ChildSpec spec;
  spec.program = "env";
  spec.environment = {{"LC_ALL", "en_US.UTF-8"}, {"LANG", "en_US.UTF-8"}};
  auto ran = run(spec);
  ::unsetenv("KESU_DEVICE_TOKEN");
  ASSERT_TRUE(ran.status && ran.status->success());
  EXPECT_EQ(ran.out.find("KESU_DEVICE_TOKEN"), std::string::npos);
  EXPECT_EQ(ran.out.find("LC_ALL=C\n"), std::string::npos);
  EXPECT_NE(ran.out.find("LC_ALL=en_US.UTF-8\n"), std::string::npos);
  EXPECT_NE(ran.out.find("LANG=en_US.UTF-8\n"), std::string::npos);
  EXPECT_NE(ran.out.find("PATH="), std::string::npos);
}

TEST(ChildProcess, GetsOnlyItsStreamsWithDefaultSignals) {
  // A descriptor of ours without close-on-exec, and SIGPIPE ignored as the agent has it.
  base::UniqueFd leaked(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaked.ok());
  ::signal(SIGPIPE, SIG_IGN);
  // The shell looks at itself with built-in commands only: while it starts a program it blocks
  // every signal for a moment, which a program reading its status could see.
  auto ran =
      run(shell("for n in 3 4 5 6 7 8 9 " + std::to_string(leaked.get()) +
                "; do test -e /proc/$$/fd/$n && echo open $n; done; "
                "while read -r key value; do case $key in SigBlk:|SigIgn:) echo $key "
                "$value;; esac; done < /proc/$$/status; readlink /proc/$$/fd/0 /proc/$$/fd/2"));
  ::signal(SIGPIPE, SIG_DFL);
  ASSERT_TRUE(ran.status && ran.status->success()) << ran.out;
  const std::string ignored = "SigIgn: ";
  const auto at = ran.out.find(ignored);
  ASSERT_NE(at, std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.substr(0, at), "SigBlk: 0000000000000000\n");
  // Signals 1 to 31 (glibc's posix_spawn leaves its own two real-time signals ignored in the
  // child of a threaded process; programs never use them).
  const auto mask = std::stoull(ran.out.substr(at + ignored.size(), 16), nullptr, 16);
  EXPECT_EQ(mask & 0x7FFFFFFFu, 0u) << ran.out;
  EXPECT_EQ(ran.out.substr(at + ignored.size() + 17), "/dev/null\n/dev/null\n");
}

TEST(ChildProcess, ReportsStartFailuresAsErrorNumbers) {
  ChildSpec missing;
  missing.program = "kesu-no-such-program";
  EXPECT_EQ(Child::spawn(missing).error(), ENOENT);
  ChildSpec bad_folder = shell("true");
  bad_folder.cwd = "/nonexistent-folder";
  EXPECT_EQ(Child::spawn(bad_folder).error(), ENOENT);
  ChildSpec nul = shell(std::string("echo a\0b", 8));
  EXPECT_EQ(Child::spawn(nul).error(), EINVAL);
}

TEST(ChildProcess, ExitCodesSignalsAndTheWorkingFolder) {
  EXPECT_EQ(run(shell("exit 3")).status, (ExitStatus{3, std::nullopt}));
  EXPECT_EQ(run(shell("kill -9 $$")).status, (ExitStatus{std::nullopt, SIGKILL}));
  ChildSpec in_tmp = shell("pwd");
  in_tmp.cwd = "/tmp";
  EXPECT_EQ(run(in_tmp).out, "/tmp\n");
}

TEST(ChildProcess, ReleasingARunningChildKillsAndReapsIt) {
  ChildSpec spec;
  spec.program = "sleep";
  spec.args = {"100"};
  pid_t pid;
  {
    auto child = Child::spawn(spec);
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  // Our child leaves /proc only once we have reaped it.
  EXPECT_TRUE(gone_within(pid, 5s));
}

TEST(ChildProcess, OwnGroupIsRecordedUntilReaped) {
  ChildSpec spec = shell("sleep 100 & sleep 100");
  spec.own_process_group = true;
  auto child = Child::spawn(spec);
  ASSERT_TRUE(child);
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  // An immediate exit of the agent stops the recorded groups: the whole group dies, the leader
  // at once (SIGTERM and SIGKILL come together).
  stop_live_process_groups();
  const auto status = child->wait_blocking();
  ASSERT_TRUE(status && status->signal);
  EXPECT_TRUE(*status->signal == SIGTERM || *status->signal == SIGKILL) << *status->signal;
  EXPECT_TRUE(testing::group_ends_within(child->pid(), 5s));
}

TEST(ChildProcess, WaitsAsynchronouslyThroughThePidfd) {
  auto rt = base::async::Runtime::create({.worker_threads = 2});
  ASSERT_TRUE(rt);
  auto outcome = (*rt)->block_on([]() -> asio::awaitable<std::optional<WaitResult>> {
    auto child = Child::spawn(shell("sleep 0.2; exit 7"));
    if (!child) co_return std::nullopt;
    auto executor = co_await asio::this_coro::executor;
    auto wait = base::async::select(child->exited(executor), base::async::sleep_for(executor, 10s));
    auto which = co_await std::move(wait);
    if (which.index() != 0) co_return std::nullopt;
    co_return std::get<0>(which);
  }());
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(**outcome, (ExitStatus{7, std::nullopt}));
}

TEST(ChildProcess, CappedBytesKeepTheCapAndDecodeLossily) {
  struct Case {
    std::string bytes;
    std::size_t cap;
    std::string text;
    bool truncated;
  };
  const Case cases[] = {
      {"abcd", 4, "abcd", false},
      {"abcde", 4, "abcd", true},
      {"ab\xE4\xB8\xAD", 4, "ab\xEF\xBF\xBD", true},  // a character cut by the cap
      {"\xFFok", 8, "\xEF\xBF\xBDok", false},
      {"", 0, "", false},
  };
  for (const auto& c : cases) {
    CappedBytes collected(c.cap);
    // In pieces, as a pipe delivers them.
    for (std::size_t at = 0; at < c.bytes.size(); at += 2) collected.add(c.bytes.substr(at, 2));
    auto out = std::move(collected).finish();
    EXPECT_EQ(out.text, c.text) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(out.truncated, c.truncated) << ::testing::PrintToString(c.bytes);
  }
}

TEST(ChildProcess, ReaderDrainsPastTheCap) {
  auto rt = base::async::Runtime::create({.worker_threads = 2});
  ASSERT_TRUE(rt);
  ChildSpec spec = shell("head -c 1000000 /dev/zero | tr '\\0' a");
  spec.out = Stdio::pipe;
  auto child = Child::spawn(spec);
  ASSERT_TRUE(child);
  auto read = (*rt)->block_on(read_capped_output(child->take_stdout(), 1000));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, std::string(1000, 'a'));
  EXPECT_TRUE(read->truncated);
  EXPECT_EQ(child->wait_blocking(), (ExitStatus{0, std::nullopt}));
  auto none = (*rt)->block_on(read_capped_output(base::UniqueFd(), 10));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->text, "");
  EXPECT_FALSE(none->truncated);
}

TEST(ChildProcess, WritingToAChildThatStoppedReadingIsAnErrorNotASignal) {
  ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);  // the default would end the process
  ChildSpec spec;
  spec.program = "true";
  spec.in = Stdio::pipe;
  auto child = Child::spawn(spec);
  ASSERT_TRUE(child);
  base::UniqueFd input = child->take_stdin();
  ASSERT_TRUE(child->wait_blocking());
  auto written = write_to_child(input.get(), std::string(1 << 20, 'x'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), EPIPE);
  sigset_t pending;
  ::sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

}  // namespace
}  // namespace kesu::device_agent::process
