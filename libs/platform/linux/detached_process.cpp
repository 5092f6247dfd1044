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
namespace {

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

}  // namespace

std::expected<void, std::string> start_detached(const std::string& program,
                                                const DetachedStart& start) {
  // A NUL byte would cut a text short.
  bool nul = has_nul(program) || (start.folder && has_nul(*start.folder));
  for (const auto& arg : start.args) nul = nul || has_nul(arg);
  if (start.environment) {
    for (const auto& entry : *start.environment) nul = nul || has_nul(entry);
  }
  if (nul) return std::unexpected(base::os_error_text(EINVAL));

  std::vector<std::string> args = start.args;
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = start.environment.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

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
  if (!err && start.folder) {
    err = ::posix_spawn_file_actions_addchdir_np(&setup.actions, start.folder->c_str());
  }
  using Streams = DetachedStart::Streams;
  if (!err && start.streams != Streams::inherited) {
    err = ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (!err) {
      err = ::posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (!err && start.streams == Streams::null) {
      err = ::posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    }
  }
  if (!err) err = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (err) return std::unexpected(base::os_error_text(err));

  char** const envs = start.environment ? envp.data() : environ;
  pid_t pid = -1;
  err = start.search_path ? ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes,
                                           argv.data(), envs)
                          : ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes,
                                          argv.data(), envs);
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

std::expected<void, std::string> start_detached(const std::string& program,
                                                std::string_view argument, bool search_path) {
  return start_detached(program, {.args = {std::string(argument)},
                                  .folder = std::nullopt,
                                  .environment = std::nullopt,
                                  .search_path = search_path,
                                  .streams = DetachedStart::Streams::null_input_output});
}

}  // namespace kesu::platform::linux_backend
