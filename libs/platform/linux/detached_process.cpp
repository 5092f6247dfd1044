#include "platform/linux/detached_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "base/os_error.h"
#include "base/spawn_setup.h"

extern char** environ;

namespace kesu::platform::linux_backend {

std::expected<void, std::string> start_detached(const std::string& program,
                                                std::string_view argument, bool search_path) {
  const std::string arg(argument);
  // A NUL byte would cut the argument short.
  if (program.find('\0') != std::string::npos || arg.find('\0') != std::string::npos) {
    return std::unexpected(base::os_error_text(EINVAL));
  }
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(arg.c_str()), nullptr};

  base::SpawnSetup setup;
  int err = setup.error;
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  if (!err) {
    err = ::posix_spawnattr_setflags(
        &setup.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  if (!err) err = ::posix_spawnattr_setsigdefault(&setup.attributes, &all_signals);
  if (!err) err = ::posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
  if (!err) {
    err = ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (!err) {
    err = ::posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (!err) err = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (err) return std::unexpected(base::os_error_text(err));

  pid_t pid = -1;
  err =
      search_path
          ? ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv, environ)
          : ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv, environ);
  if (err != 0) return std::unexpected(base::os_error_text(err));
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the reaping: the program runs all the same and stays a zombie once done.
  }
  return {};
}

}  // namespace kesu::platform::linux_backend
