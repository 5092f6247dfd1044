#include "launcher/supervisor/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/os_error.h"
#include "base/thread_name.h"
#include "launcher/supervisor/child_environment.h"

namespace kesu::launcher {
namespace {

std::string spawn_failed(int err) {
  return "spawn_device_failed:" + base::os_error_text(err);
}

// The NUL-terminated "NAME=VALUE" entries of the child's environment in one wiped block, and
// the pointers into it that execve takes.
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

// Runs tasks on one thread that lives as long as the process. A child's parent-death signal
// follows the thread that forked it, not the process: forked from a thread that ends (the cold
// start's), the child would be signalled at once. Forked here, it is signalled when the
// launcher ends, however it ends.
class SpawnThread {
 public:
  // None when the thread cannot be started.
  static SpawnThread* instance() {
    static SpawnThread* thread = []() -> SpawnThread* {
      auto* made = new SpawnThread;  // never destroyed: it serves until the process ends
      try {
        std::thread([made] { made->serve(); }).detach();
      } catch (const std::system_error&) {
        delete made;
        return nullptr;
      }
      return made;
    }();
    return thread;
  }

  template <class Result>
  Result run(std::function<Result()> work) {
    std::packaged_task<Result()> task(std::move(work));
    std::future<Result> result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.emplace_back(std::move(task));
    }
    ready_.notify_one();
    return result.get();
  }

 private:
  void serve() {
    base::set_current_thread_name("vaxo-spawn");
    for (;;) {
      std::move_only_function<void()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> tasks_;
};

// The child's side of a start, between fork and exec: only system calls from here on. A
// failure is written to `report` as an errno and the child ends.
[[noreturn]] void become_child(const std::string& program, char* const* argv, char* const* envp,
                               pid_t parent, int stdin_fd, int stderr_fd, int report) {
  const auto fail = [report](int err) {
    (void)!::write(report, &err, sizeof err);
    ::_exit(127);
  };
  // The launcher's end, even by kill -9, ends the child; a launcher gone before this line
  // is seen by the check that follows it.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(errno);
  if (::getppid() != parent) ::_exit(127);
  if (::setpgid(0, 0) != 0) fail(errno);
  // Every signal at its default action (an ignored SIGPIPE is inherited otherwise), none
  // blocked.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail(errno);
  const auto place = [&](int fd, int target) {
    if (fd == target) {
      if (::fcntl(fd, F_SETFD, 0) != 0) fail(errno);
    } else if (::dup2(fd, target) < 0) {
      fail(errno);
    }
  };
  const auto null_device = [&](int target) {
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) fail(errno);
    place(fd, target);
  };
  place(stdin_fd, 0);
  null_device(1);
  if (stderr_fd >= 0) {
    place(stderr_fd, 2);
  } else {
    null_device(2);
  }
  // Ours are close-on-exec already; this also covers any inherited without that flag. The
  // report pipe closes with the exec.
  const auto keep = static_cast<unsigned>(report);
  if (keep > 3) (void)::close_range(3, keep - 1, 0);
  (void)::close_range(keep + 1, ~0u, 0);
  ::execve(program.c_str(), argv, envp);
  fail(errno);
  ::_exit(127);
}

// Starts `program` in a process group of its own with every signal at its default action and
// none blocked, the parent-death signal SIGTERM, the environment exactly `pairs`, standard
// input a pipe, standard output the null device, standard error a pipe or the null device, and
// every other descriptor closed. Gives the system error number on failure (also that of a
// failed exec).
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
  auto report = base::make_pipe();
  if (!report) return std::unexpected(report.error());

  SpawnThread* spawner = SpawnThread::instance();
  if (!spawner) return std::unexpected(EAGAIN);
  const pid_t parent = ::getpid();
  const pid_t pid = spawner->run<pid_t>([&]() -> pid_t {
    const pid_t forked = ::fork();
    if (forked == 0) {
      become_child(program, argv, environment.entries(), parent, input->read.get(),
                   errors ? errors->write.get() : -1, report->write.get());
    }
    return forked < 0 ? -errno : forked;
  });
  if (pid < 0) return std::unexpected(-pid);
  report->write.close();
  int err = 0;
  ssize_t n;
  while ((n = ::read(report->read.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(n == static_cast<ssize_t>(sizeof err) ? err : EIO);
  }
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
