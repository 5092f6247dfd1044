// Exit codes of end reasons, and the live process groups stopped before an immediate exit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "device-agent/run/exe_dir.h"
#include "device-agent/run/exit.h"

namespace kesu::device_agent {
namespace {

TEST(ExitCode, ExactTextsOnly) {
  EXPECT_EQ(exit_code_for_stop_reason("client_update_required"), 0);
  EXPECT_EQ(exit_code_for_stop_reason("link_refused"), 23);
  for (auto reason : {"link_refused ", "client_update_required:1.2.3", "Link_refused", "",
                      "link_disconnected", "launcher_stop", "stop_hotkey"})
    EXPECT_EQ(exit_code_for_stop_reason(reason), 1) << reason;
}

// A child that waits for a signal, leading a group of its own or joining `group`; with
// `ignore_term` it ignores SIGTERM.
pid_t sleeper(pid_t group, bool ignore_term) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, group);
    if (ignore_term) ::signal(SIGTERM, SIG_IGN);
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  ::setpgid(pid, group == 0 ? pid : group);
  char byte;
  EXPECT_EQ(::read(ready[0], &byte, 1), 1);  // set up before any signal comes
  ::close(ready[0]);
  ::close(ready[1]);
  return pid;
}

int end_signal(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

TEST(LiveProcessGroups, TerminatedThenKilledAfterTheGracePeriod) {
  const pid_t leader = sleeper(0, true);
  const pid_t stubborn = sleeper(leader, true);
  const pid_t obedient = sleeper(leader, false);
  const pid_t gone = sleeper(0, false);
  LiveProcessGroup recorded(leader);
  { LiveProcessGroup forgotten(gone); }  // its owner reaped it: no longer recorded
  const auto start = std::chrono::steady_clock::now();
  stop_live_process_groups();
  EXPECT_GE(std::chrono::steady_clock::now() - start, kGroupGracePeriod);
  EXPECT_EQ(end_signal(leader), SIGKILL);  // at once, though it ignores SIGTERM
  EXPECT_EQ(end_signal(obedient), SIGTERM);
  EXPECT_EQ(end_signal(stubborn), SIGKILL);  // after the grace period
  EXPECT_EQ(::kill(gone, 0), 0);             // still alive
  ::kill(gone, SIGKILL);
  EXPECT_EQ(end_signal(gone), SIGKILL);
}

TEST(LiveProcessGroups, NoWaitWithoutAGroup) {
  const auto start = std::chrono::steady_clock::now();
  stop_live_process_groups();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kGroupGracePeriod / 2);
}

TEST(CurrentExeDir, TheFolderOfThisTestProgram) {
  const auto& dir = current_exe_dir();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(std::filesystem::exists(*dir / "device_agent_tests"));
  EXPECT_EQ(&dir, &current_exe_dir());
}

}  // namespace
}  // namespace kesu::device_agent
