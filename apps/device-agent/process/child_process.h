// The child processes of the built-in tools (programs, the process list, the clipboard and the
// opener): started with posix_spawn from an explicit description, watched through a pidfd, and
// killed when their handle is released before they were reaped.
//
// A child gets exactly what its description names: the program (a bare name looked up on PATH,
// a name with "/" taken as a path, a relative one from the child's working folder), its
// arguments, the working folder, each standard stream the null device or a pipe to the agent,
// and the agent's environment less KESU_DEVICE_TOKEN with the given variables set over it. Every
// other descriptor is closed in the child, every signal is at its default action and none is
// blocked. With `own_process_group` the child leads a new process group (its id is the child's
// pid), recorded among the run's live child groups until the child is reaped (taken out once it has
// ended, just before it is reaped, while its id is still its own), so that an
// immediate exit of the agent ends the group. A connector's program gets an environment of its
// own making instead (the spawn that takes the whole environment), which may carry secrets.
//
//   auto child = Child::spawn({.program = "ps", .args = {"-eo", "pid=,rss=,comm="},
//                              .out = Stdio::pipe});
//   if (!child) return fail(base::os_error_text(child.error()));
//   auto reader = runtime.spawn(read_capped_output(child->take_stdout(), 262144));
//   auto which = co_await select(child->exited(ex), sleep_for(ex, 5s));   // from a task
//   auto status = child->wait_blocking();                                  // from a blocking job
//
// Dropping a Child that has not been reaped sends it SIGKILL (the child alone, not its group)
// and reaps it on a short-lived thread of its own.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/select.h"
#include "base/fd.h"
#include "base/secret.h"
#include "device-agent/run/exit.h"

namespace kesu::device_agent::process {

namespace asio = boost::asio;

enum class Stdio { null_device, pipe };

struct ChildSpec {
  std::string program;
  std::vector<std::string> args;             // after the program name
  std::optional<std::filesystem::path> cwd;  // none: the agent's current folder
  Stdio in = Stdio::null_device;
  Stdio out = Stdio::null_device;
  Stdio err = Stdio::null_device;
  std::vector<std::pair<std::string, std::string>> environment;  // set over the agent's own
  bool own_process_group = false;
};

// How a child ended: by exiting with a status, or by a signal.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  [[nodiscard]] bool success() const { return code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

// The status, or the errno of a wait that failed.
using WaitResult = std::expected<ExitStatus, int>;

// The child's environment: every entry of the agent's own except KESU_DEVICE_TOKEN and the
// names in `overrides`, then the overrides ("NAME=VALUE" each).
[[nodiscard]] std::vector<std::string> child_environment(
    std::span<const std::pair<std::string, std::string>> overrides);

class ChildExit;

class Child {
 public:
  // The errno of the failure: a program that cannot be found or run, a working folder that
  // cannot be entered, a NUL byte in a text (EINVAL), no pipe or pidfd to be had.
  [[nodiscard]] static std::expected<Child, int> spawn(const ChildSpec& spec);
  // The same with exactly this environment ("NAME=VALUE" entries) in place of the agent's and
  // spec.environment; the copies made for the spawn are wiped.
  [[nodiscard]] static std::expected<Child, int> spawn(
      const ChildSpec& spec, std::span<const base::SecretString> environment);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  [[nodiscard]] pid_t pid() const { return pid_; }
  // The agent's ends of the pipes (none for a stream that is not a pipe, or once taken).
  [[nodiscard]] base::UniqueFd take_stdin() { return std::move(stdin_); }
  [[nodiscard]] base::UniqueFd take_stdout() { return std::move(stdout_); }
  [[nodiscard]] base::UniqueFd take_stderr() { return std::move(stderr_); }

  // Reaps the child when it has ended: none while it runs. Once reaped, the same status again.
  [[nodiscard]] std::optional<WaitResult> try_wait();
  // Blocks the calling thread until the child has ended, and reaps it.
  [[nodiscard]] WaitResult wait_blocking();
  // A select branch ready once the child has ended (it reaps it). `executor` is the waiting
  // task's own (co_await asio::this_coro::executor); the Child must outlive the branch.
  [[nodiscard]] ChildExit exited(asio::any_io_executor executor);

  // SIGKILL to the child, unless it has been reaped. Failures are ignored.
  void kill();
  // SIGKILL to the child's process group (own_process_group), unless the leader has been reaped:
  // until then no other group can have its id. Failures are ignored.
  void kill_group() { signal_group(SIGKILL); }
  // The same with any signal.
  void signal_group(int signal);
  // Takes the group out of the record of live groups before the leader is reaped, for an owner
  // that has ended the group itself (after that, an exit of the agent no longer signals it).
  void forget_group() { group_.reset(); }

 private:
  friend class ChildExit;
  Child() = default;
  static std::expected<Child, int> spawn_with(const ChildSpec& spec, char* const* envp);
  void release();

  pid_t pid_ = -1;
  base::UniqueFd pidfd_;
  base::UniqueFd stdin_, stdout_, stderr_;
  std::optional<LiveProcessGroup> group_;
  std::optional<ExitStatus> status_;  // set once reaped
};

class ChildExit : public base::async::AwaitableBranch<ChildExit, WaitResult> {
 public:
  ChildExit(Child& child, asio::any_io_executor executor)
      : child_(&child), executor_(std::move(executor)) {}
  ChildExit(ChildExit&&) noexcept = default;
  ChildExit& operator=(ChildExit&&) noexcept = default;
  ~ChildExit() { disarm(); }

  std::optional<WaitResult> poll();
  void arm(const std::shared_ptr<base::async::Waker>& waker);
  void disarm();

 private:
  Child* child_;
  asio::any_io_executor executor_;
  // Watches a duplicate of the pidfd, which becomes readable when the child ends.
  std::unique_ptr<asio::posix::stream_descriptor> watch_;
  int arm_error_ = 0;
};

// At most `cap` bytes of an output stream, as UTF-8 text with each invalid sequence replaced by
// U+FFFD (a character cut by the cap too); `truncated` when the stream held more than `cap`.
struct CappedOutput {
  std::string text;
  bool truncated = false;
};

// Gathers a stream's bytes up to the cap and notes whether more came.
class CappedBytes {
 public:
  explicit CappedBytes(std::size_t cap) : cap_(cap) {}
  void add(std::string_view bytes);
  [[nodiscard]] CappedOutput finish() &&;

 private:
  std::size_t cap_;
  std::string held_;
  bool truncated_ = false;
};

// Reads the stream (the agent's end of a child's pipe) in chunks of 4096 bytes to its end,
// holding at most `cap` bytes and dropping the rest, so that the child never blocks on a full
// pipe. A read error ends the reading; what was read stands. No stream: empty text, not
// truncated. Meant to run as a task of its own (Runtime::spawn), so it drains the pipe while the
// caller waits for the child.
[[nodiscard]] asio::awaitable<CappedOutput> read_capped_output(base::UniqueFd stream,
                                                               std::size_t cap);

// Writes all the bytes to the agent's end of a child's input pipe, blocking, and never lets a
// closed pipe raise SIGPIPE in the process (the calling thread holds it blocked meanwhile). The
// errno of the write that failed (EPIPE when the child stopped reading).
[[nodiscard]] std::expected<void, int> write_to_child(int fd, std::string_view bytes);

}  // namespace kesu::device_agent::process
