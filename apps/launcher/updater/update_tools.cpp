#include "launcher/updater/update_tools.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "base/spawn_setup.h"

namespace kesu::launcher {
namespace {

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::expected<ToolRun, int> run_tool(const std::filesystem::path& program,
                                     std::initializer_list<std::string> args, ToolOutput output) {
  std::vector<std::string> texts{program.native()};
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& text : texts) {
    if (text.find('\0') != std::string::npos) return std::unexpected(EINVAL);
    argv.push_back(text.data());
  }
  argv.push_back(nullptr);
  char path_entry[] = "PATH=/usr/bin:/bin";
  char locale_entry[] = "LC_ALL=C.UTF-8";
  char* environment[] = {path_entry, locale_entry, nullptr};

  base::Pipe errors;  // when the output is kept
  if (output == ToolOutput::keep_errors) {
    auto pipe = base::make_pipe();
    if (!pipe) return std::unexpected(pipe.error());
    errors = std::move(*pipe);
  }

  base::SpawnSetup setup;
  if (setup.error != 0) return std::unexpected(setup.error);
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  int err =
      ::posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (!err) err = ::posix_spawnattr_setsigdefault(&setup.attributes, &all_signals);
  if (!err) err = ::posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
  if (!err) err = ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (!err) err = ::posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  if (!err) {
    err = output == ToolOutput::keep_errors
              ? ::posix_spawn_file_actions_adddup2(&setup.actions, errors.write.get(), 2)
              : ::posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!err) err = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (err) return std::unexpected(err);

  pid_t pid = -1;
  err = ::posix_spawn(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environment);
  if (err != 0) return std::unexpected(err);

  ToolRun run;
  if (output == ToolOutput::keep_errors) {
    errors.write.close();
    // Read to the end, so that the tool never blocks on a full pipe; keep the first bytes.
    std::array<char, 16384> buffer;
    while (true) {
      const ssize_t n = ::read(errors.read.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const std::size_t room = kToolErrorLimit - run.errors.size();
      run.errors.append(buffer.data(), std::min(room, static_cast<std::size_t>(n)));
    }
    errors.read.close();  // after a failed read, the tool's next write fails instead of blocking
  }
  run.exit_status = wait_for(pid);
  return run;
}

}  // namespace kesu::launcher
