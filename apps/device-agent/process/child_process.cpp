#include "device-agent/process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// glibc 2.36's header declares the pidfd functions without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <ctime>
#include <thread>

#include "base/spawn_setup.h"
#include "base/text.h"
#include "base/thread_name.h"

extern char** environ;

namespace kesu::device_agent::process {
namespace {

constexpr std::string_view kTokenVariable = "KESU_DEVICE_TOKEN";
constexpr std::size_t kReadChunk = 4096;
// A reader that finds data at every read gives other work a turn after this many reads, so that
// a child writing without pause cannot hold a worker thread (and delay its own time limit).
constexpr int kReadsPerTurn = 16;

bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// Repeats a call interrupted by a signal.
template <class F>
int retrying(F f) {
  int r;
  do {
    r = f();
  } while (r < 0 && errno == EINTR);
  return r;
}

ExitStatus status_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return {info.si_status, std::nullopt};
  return {std::nullopt, info.si_status};
}

// Waits until the process behind the pidfd has ended, takes its group out of the record of live
// groups, then reaps it; for children whose handle was dropped. Until it is reaped the ended
// leader keeps its id, so no other group can take it while the record still names it. The pidfd
// may be non-blocking (an asynchronous wait set it so): poll first.
void forget_and_reap(int pidfd, std::optional<LiveProcessGroup>& group) {
  if (pidfd < 0) return;
  pollfd p{pidfd, POLLIN, 0};
  if (retrying([&] { return ::poll(&p, 1, -1); }) < 0) return;
  group.reset();
  siginfo_t info{};
  (void)retrying([&] { return ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED); });
}

}  // namespace

std::vector<std::string> child_environment(
    std::span<const std::pair<std::string, std::string>> overrides) {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (name == kTokenVariable) continue;
    bool overridden = false;
    for (const auto& [n, v] : overrides) overridden = overridden || n == name;
    if (!overridden) entries.emplace_back(entry);
  }
  for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
  return entries;
}

std::expected<Child, int> Child::spawn(const ChildSpec& spec) {
  for (const auto& [name, value] : spec.environment) {
    if (name.empty() || holds_nul(name) || name.find('=') != std::string::npos || holds_nul(value))
      return std::unexpected(EINVAL);
  }
  const std::vector<std::string> environment = child_environment(spec.environment);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  return spawn_with(spec, envp.data());
}

std::expected<Child, int> Child::spawn(const ChildSpec& spec,
                                       std::span<const base::SecretString> environment) {
  // Terminated copies in wiping buffers: the entries may hold secrets.
  std::vector<base::SecretString> entries;
  entries.reserve(environment.size());
  for (const auto& entry : environment) {
    if (holds_nul(entry.view()) || entry.view().find('=') == std::string_view::npos ||
        entry.view().starts_with('='))
      return std::unexpected(EINVAL);
    auto& copy = entries.emplace_back(entry.clone());
    copy.append(std::string_view("", 1));
  }
  std::vector<char*> envp;
  envp.reserve(entries.size() + 1);
  for (auto& entry : entries) envp.push_back(const_cast<char*>(entry.data()));
  envp.push_back(nullptr);
  return spawn_with(spec, envp.data());
}

std::expected<Child, int> Child::spawn_with(const ChildSpec& spec, char* const* envp) {
  // A NUL byte would cut a text short.
  if (holds_nul(spec.program)) return std::unexpected(EINVAL);
  for (const auto& arg : spec.args) {
    if (holds_nul(arg)) return std::unexpected(EINVAL);
  }
  if (spec.cwd && holds_nul(spec.cwd->native())) return std::unexpected(EINVAL);

  Child child;
  std::array<base::UniqueFd, 3> child_ends;
  const std::array<Stdio, 3> streams{spec.in, spec.out, spec.err};
  std::array<base::UniqueFd*, 3> agent_ends{&child.stdin_, &child.stdout_, &child.stderr_};
  for (std::size_t i = 0; i < 3; ++i) {
    if (streams[i] != Stdio::pipe) continue;
    auto pipe = base::make_pipe();
    if (!pipe) return std::unexpected(pipe.error());
    // The child reads its standard input and writes its output streams.
    if (i == 0) {
      child_ends[i] = std::move(pipe->read);
      *agent_ends[i] = std::move(pipe->write);
    } else {
      child_ends[i] = std::move(pipe->write);
      *agent_ends[i] = std::move(pipe->read);
    }
  }

  base::SpawnSetup setup;
  if (setup.error != 0) return std::unexpected(setup.error);
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  int flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (spec.own_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  int err = ::posix_spawnattr_setflags(&setup.attributes, static_cast<short>(flags));
  // The agent ignores SIGPIPE, and an ignored signal would stay ignored in the program.
  if (!err) err = ::posix_spawnattr_setsigdefault(&setup.attributes, &all_signals);
  if (!err) err = ::posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
  if (!err && spec.own_process_group) err = ::posix_spawnattr_setpgroup(&setup.attributes, 0);
  for (int i = 0; i < 3 && !err; ++i) {
    if (child_ends[static_cast<std::size_t>(i)].ok()) {
      err = ::posix_spawn_file_actions_adddup2(&setup.actions,
                                               child_ends[static_cast<std::size_t>(i)].get(), i);
    } else {
      err = ::posix_spawn_file_actions_addopen(&setup.actions, i, "/dev/null",
                                               i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  if (!err && spec.cwd) {
    err = ::posix_spawn_file_actions_addchdir_np(&setup.actions, spec.cwd->c_str());
  }
  // The agent's descriptors are close-on-exec; this also covers any inherited without the flag.
  if (!err) err = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (err) return std::unexpected(err);

  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& arg : spec.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  err = ::posix_spawnp(&pid, spec.program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                       envp);
  if (err != 0) return std::unexpected(err);
  child.pid_ = pid;
  if (spec.own_process_group) child.group_.emplace(pid);
  // The child cannot be reaped by anyone else before this: the pid stays ours.
  child.pidfd_ = base::UniqueFd(::pidfd_open(pid, 0));
  if (!child.pidfd_.ok()) {
    const int open_error = errno;
    ::kill(pid, SIGKILL);
    (void)retrying([&] { return static_cast<int>(::waitpid(pid, nullptr, 0)); });
    child.status_ = ExitStatus{};  // reaped
    return std::unexpected(open_error);
  }
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      group_(std::move(other.group_)),
      status_(std::move(other.status_)) {
  other.group_.reset();
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    group_ = std::move(other.group_);
    other.group_.reset();
    status_ = std::move(other.status_);
  }
  return *this;
}

Child::~Child() {
  release();
}

void Child::release() {
  stdin_.close();
  stdout_.close();
  stderr_.close();
  if (!pidfd_.ok() || status_) {
    pidfd_.close();
    group_.reset();
    return;
  }
  kill();
  // Reaped in the background; the group stays recorded until then.
  struct Reaping {
    base::UniqueFd pidfd;
    std::optional<LiveProcessGroup> group;
  };
  auto reaping = std::make_shared<Reaping>(std::move(pidfd_), std::move(group_));
  group_.reset();
  try {
    std::thread([reaping] {
      base::set_current_thread_name("tool-child-reap");
      forget_and_reap(reaping->pidfd.get(), reaping->group);
    }).detach();
  } catch (...) {
    // No thread to be had: a killed process ends at once unless the kernel holds it.
    forget_and_reap(reaping->pidfd.get(), reaping->group);
  }
}

std::optional<WaitResult> Child::try_wait() {
  if (status_) return *status_;
  if (!pidfd_.ok()) return WaitResult(std::unexpect, ECHILD);
  // Looked at without reaping first: the group leaves the record while the ended leader still
  // holds its id.
  siginfo_t info{};
  const auto wait = [&](int options) {
    return retrying(
        [&] { return ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, options); });
  };
  if (wait(WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno == EAGAIN) return std::nullopt;  // a non-blocking pidfd of a running child
    return WaitResult(std::unexpect, errno);
  }
  if (info.si_pid == 0) return std::nullopt;
  group_.reset();
  if (wait(WEXITED) < 0) return WaitResult(std::unexpect, errno);
  status_ = status_of(info);
  return *status_;
}

WaitResult Child::wait_blocking() {
  for (;;) {
    if (auto done = try_wait()) return *done;
    pollfd p{pidfd_.get(), POLLIN, 0};
    if (retrying([&] { return ::poll(&p, 1, -1); }) < 0) return WaitResult(std::unexpect, errno);
  }
}

ChildExit Child::exited(asio::any_io_executor executor) {
  return ChildExit(*this, std::move(executor));
}

void Child::kill() {
  if (status_ || !pidfd_.ok()) return;
  (void)::pidfd_send_signal(pidfd_.get(), SIGKILL, nullptr, 0);
}

void Child::signal_group(int signal) {
  if (status_ || !group_ || pid_ <= 1) return;
  (void)::kill(-pid_, signal);
}

std::optional<WaitResult> ChildExit::poll() {
  if (arm_error_ != 0) return WaitResult(std::unexpect, arm_error_);
  return child_->try_wait();
}

void ChildExit::arm(const std::shared_ptr<base::async::Waker>& waker) {
  if (watch_ || arm_error_ != 0) return;
  base::UniqueFd copy(::fcntl(child_->pidfd_.get(), F_DUPFD_CLOEXEC, 3));
  if (!copy.ok()) {
    arm_error_ = errno;
    waker->wake();
    return;
  }
  auto watch = std::make_unique<asio::posix::stream_descriptor>(executor_);
  boost::system::error_code ec;
  watch->assign(copy.get(), ec);
  if (ec) {
    arm_error_ = ec.value();
    waker->wake();
    return;
  }
  (void)copy.release();
  watch->async_wait(asio::posix::descriptor_base::wait_read,
                    [waker](const boost::system::error_code&) { waker->wake(); });
  watch_ = std::move(watch);
}

void ChildExit::disarm() {
  if (!watch_) return;
  boost::system::error_code ignored;
  watch_->cancel(ignored);
  watch_.reset();
}

void CappedBytes::add(std::string_view bytes) {
  if (held_.size() < cap_) {
    const std::size_t room = cap_ - held_.size();
    held_.append(bytes.substr(0, room));
    if (bytes.size() > room) truncated_ = true;
  } else if (!bytes.empty()) {
    truncated_ = true;
  }
}

CappedOutput CappedBytes::finish() && {
  CappedOutput out;
  out.truncated = truncated_;
  out.text =
      base::text::is_valid_utf8(held_) ? std::move(held_) : base::text::decode_utf8_lossy(held_);
  return out;
}

asio::awaitable<CappedOutput> read_capped_output(base::UniqueFd stream, std::size_t cap) {
  CappedBytes collected(cap);
  if (!stream.ok()) co_return std::move(collected).finish();
  const int flags = ::fcntl(stream.get(), F_GETFL);
  if (flags < 0 || ::fcntl(stream.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    co_return std::move(collected).finish();
  }
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor watch(executor);
  boost::system::error_code ec;
  watch.assign(stream.get(), ec);
  if (ec) co_return std::move(collected).finish();
  (void)stream.release();

  std::array<char, kReadChunk> chunk;
  int reads_this_turn = 0;
  for (;;) {
    const ssize_t n = ::read(watch.native_handle(), chunk.data(), chunk.size());
    if (n > 0) {
      collected.add(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
      if (++reads_this_turn == kReadsPerTurn) {
        reads_this_turn = 0;
        co_await asio::post(executor, asio::use_awaitable);
      }
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    reads_this_turn = 0;
    auto [wait_error] = co_await watch.async_wait(asio::posix::descriptor_base::wait_read,
                                                  asio::as_tuple(asio::use_awaitable));
    if (wait_error) break;
  }
  co_return std::move(collected).finish();
}

std::expected<void, int> write_to_child(int fd, std::string_view bytes) {
  return base::write_to_child(fd, bytes);
}

}  // namespace kesu::device_agent::process
