// Exit codes of end reasons, and the live process groups stopped before an immediate exit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A child in a process group of its own that waits for a signal.
pid_t sleeping_group() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    for (;;) ::pause();
  }
  ::setpgid(pid, pid);
  return pid;
}

int end_signal(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

TEST(LiveProcessGroups, StoppedByTheirSequenceOrKilled) {
  const pid_t killed = sleeping_group();
  const pid_t terminated = sleeping_group();
  const pid_t gone = sleeping_group();
  LiveProcessGroup a(killed);
  LiveProcessGroup b(terminated, [](pid_t group) { ::kill(-group, SIGTERM); });
  { LiveProcessGroup c(gone); }  // its owner saw it end: no longer registered
  stop_live_process_groups();
  EXPECT_EQ(end_signal(killed), SIGKILL);
  EXPECT_EQ(end_signal(terminated), SIGTERM);
  EXPECT_EQ(::kill(gone, 0), 0);  // still alive
  ::kill(gone, SIGKILL);
  EXPECT_EQ(end_signal(gone), SIGKILL);
}

TEST(CurrentExeDir, TheFolderOfThisTestProgram) {
  const auto& dir = current_exe_dir();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(std::filesystem::exists(*dir / "device_agent_tests"));
  EXPECT_EQ(&dir, &current_exe_dir());
}

}  // namespace
}  // namespace kesu::device_agent
