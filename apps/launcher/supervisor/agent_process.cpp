#include "launcher/supervisor/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "base/os_error.h"
#include "base/spawn_setup.h"
#include "launcher/supervisor/child_environment.h"

namespace kesu::launcher {
namespace {

std::string spawn_failed(int err) {
  return "spawn_device_failed:" + base::os_error_text(err);
}

// The NUL-terminated "NAME=VALUE" entries of the child's environment in one wiped block, and
// the pointers into it that posix_spawn takes.
class EnvironmentBlock {
 public:
  explicit EnvironmentBlock(const std::vector<EnvironmentPair>& pairs) {
    std::size_t size = 0;
    for (const auto& p : pairs) size += p.name.size() + p.value.size() + 2;
    bytes_.reserve(size);  // no reallocation: the pointers below stay valid
    std::vector<std::size_t> starts;
    for (const auto& p : pairs) {
      starts.push_back(bytes_.size());
      append(p.name);
      bytes_.push_back('=');
      append(p.value);
      bytes_.push_back('\0');
    }
    for (std::size_t start : starts) {
      pointers_.push_back(reinterpret_cast<char*>(bytes_.data() + start));
    }
    pointers_.push_back(nullptr);
  }
  char* const* entries() const { return pointers_.data(); }

 private:
  void append(std::string_view text) {
    bytes_.append({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  base::SecretBytes bytes_;
  std::vector<char*> pointers_;
};

// Starts `program` in a process group of its own with every signal at its default action (an
// ignored SIGPIPE is inherited otherwise) and none blocked, the environment exactly `pairs`,
// standard input a pipe, standard output the null device, standard error a pipe or the null
// device, and every other descriptor closed. Gives the system error number on failure.
std::expected<AgentProcess, int> spawn_child(const std::string& program, char* const* argv,
                                             const std::vector<EnvironmentPair>& pairs,
                                             bool error_pipe) {
  const EnvironmentBlock environment(pairs);
  auto input = base::make_pipe();
  if (!input) return std::unexpected(input.error());
  std::optional<base::Pipe> errors;
  if (error_pipe) {
    auto made = base::make_pipe();
    if (!made) return std::unexpected(made.error());
    errors = std::move(*made);
  }

  base::SpawnSetup setup;
  if (setup.error != 0) return std::unexpected(setup.error);
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  int err = ::posix_spawnattr_setflags(
      &setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (!err) err = ::posix_spawnattr_setpgroup(&setup.attributes, 0);
  if (!err) err = ::posix_spawnattr_setsigdefault(&setup.attributes, &all_signals);
  if (!err) err = ::posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
  // Ours are close-on-exec already; closing from 3 also covers any inherited without that flag.
  if (!err) err = ::posix_spawn_file_actions_adddup2(&setup.actions, input->read.get(), 0);
  if (!err) {
    err = ::posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (!err) {
    err = errors ? ::posix_spawn_file_actions_adddup2(&setup.actions, errors->write.get(), 2)
                 : ::posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!err) err = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (err) return std::unexpected(err);

  pid_t pid = -1;
  err = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes,
                      const_cast<char* const*>(argv), environment.entries());
  if (err != 0) return std::unexpected(err);
  return AgentProcess{pid, std::move(input->write),
                      errors ? std::move(errors->read) : base::UniqueFd{}};
}

}  // namespace

std::expected<AgentProcess, std::string> spawn_device_agent(
    const std::filesystem::path& agent, const std::filesystem::path& data_dir, bool development,
    std::string_view start_kind, const base::SecretString& device_token) {
  if (start_kind != "automatic" && start_kind != "user") {
    return std::unexpected("invalid_device_start_kind");
  }
  const std::string program = agent.native();
  const std::string config = (data_dir / "device.json").native();
  const std::string kind(start_kind);
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("--config"),
                          const_cast<char*>(config.c_str())};
  if (development) argv.push_back(const_cast<char*>("--allow-loopback-development"));
  argv.push_back(const_cast<char*>("--start"));
  argv.push_back(const_cast<char*>(kind.c_str()));
  argv.push_back(nullptr);
  // A NUL byte inside an argument or a value would cut it short.
  for (const std::string* text : {&program, &config}) {
    if (text->find('\0') != std::string::npos) return std::unexpected(spawn_failed(EINVAL));
  }
  if (device_token.view().find('\0') != std::string_view::npos) {
    return std::unexpected(spawn_failed(EINVAL));
  }

  const EnvironmentPair token{"KESU_DEVICE_TOKEN", device_token.view()};
  auto spawned =
      spawn_child(program, argv.data(), child_environment(launcher_environment(), {&token, 1}),
                  /*error_pipe=*/true);
  if (!spawned) return std::unexpected(spawn_failed(spawned.error()));
  return std::move(*spawned);
}

std::expected<ShellProcess, std::string> spawn_desktop_shell(
    const std::filesystem::path& shell, const std::filesystem::path& data_dir, bool development,
    bool show_chat, std::span<const EnvironmentPair> extra) {
  const auto failed = [](int err) { return "spawn_shell_failed:" + base::os_error_text(err); };
  const std::string program = shell.native();
  const std::string config = (data_dir / "shell.json").native();
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("--config"),
                          const_cast<char*>(config.c_str())};
  if (development) argv.push_back(const_cast<char*>("--allow-loopback-development"));
  if (show_chat) argv.push_back(const_cast<char*>("--show-chat"));
  argv.push_back(nullptr);
  for (const std::string* text : {&program, &config}) {
    if (text->find('\0') != std::string::npos) return std::unexpected(failed(EINVAL));
  }
  for (const EnvironmentPair& pair : extra) {
    if (pair.value.find('\0') != std::string_view::npos) return std::unexpected(failed(EINVAL));
  }
  auto spawned = spawn_child(program, argv.data(), child_environment(launcher_environment(), extra),
                             /*error_pipe=*/false);
  if (!spawned) return std::unexpected(failed(spawned.error()));
  return ShellProcess{spawned->pid, std::move(spawned->input)};
}

}  // namespace kesu::launcher
