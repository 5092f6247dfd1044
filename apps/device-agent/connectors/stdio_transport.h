// The standard-stream transport: a child process that speaks the Model Context Protocol as one
// compact JSON-RPC message per line on its standard input and output.
//
// start_connector makes the child, the StdioTransport and three tasks that run as long as the
// child's streams do:
//   connector_stderr_reader   standard-error lines, secret values masked, into the StderrTail
//                             and (the first 200) echoed on the agent's standard error as
//                             {"connector":ID,"event":"connector_stderr","line":TEXT}
//   connector_stdin_writer    the outgoing queue (64 texts) into the child's input, a line each
//   connector_stdout_reader   answers the server's own requests (ping; -32601 for the rest),
//                             hands each response to the request waiting for its id, notes each
//                             progress notification for it, and when the output ends marks the
//                             connector dead and fails every waiting request with
//                             "connector_closed". A line over 4 MiB breaks the protocol: it
//                             ends the session the same way (the child is left to the
//                             transport's release)
//
// Releasing the StdioTransport closes its end of the queue and ends the child's process group
// (process_group.h); the tasks then end with the streams. The agent ignores SIGPIPE, so writing
// to a child that has gone is an error rather than a signal; so must every program that runs
// these tasks.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/channel.h"
#include "base/fd.h"
#include "base/secret.h"
#include "device-agent/process/child_process.h"
#include "device-agent/connectors/records.h"

namespace kesu::device_agent::connectors {

namespace asio = boost::asio;

inline constexpr std::size_t kOutgoingCapacity = 64;
inline constexpr std::size_t kReadBufferBytes = 8192;
inline constexpr std::size_t kMaxStdoutLine = 4194304;
inline constexpr std::size_t kMaxStderrLine = 4096;
inline constexpr std::size_t kMaxStderrEchoes = 200;

// The requests waiting for their responses, by id: one-shot reply slots. Once the standard
// output has ended the table is closed: every slot then held fails with "connector_closed", and
// so does every slot asked for later, so no request can wait for an answer nobody will read.
class PendingTable {
 public:
  // The receiving end of a new slot for `id`; none when the table is closed. Progress
  // notifications for `id` touch `progress` while the slot is there.
  [[nodiscard]] std::optional<base::async::Receiver<RpcOutcome>> insert(
      std::uint64_t id, std::shared_ptr<CallProgress> progress = nullptr);
  void remove(std::uint64_t id);
  // Takes the slot of `id` out and fills it; nothing when there is none.
  void answer(std::uint64_t id, RpcOutcome outcome);
  // A progress notification for the request `id`.
  void progress(std::uint64_t id);
  void close();

 private:
  struct Slot {
    base::async::Sender<RpcOutcome> reply;
    std::shared_ptr<CallProgress> progress;
  };
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, Slot> slots_;
  bool closed_ = false;
};

// One running standard-stream connector. Its release (the destructor) closes the transport's
// sending end of the outgoing queue, lets go of its shares, and ends the child's process group
// (the leader alone by SIGKILL when it has no group).
struct StdioTransport {
  StdioTransport(process::Child child, base::async::Sender<std::string> outgoing,
                 std::shared_ptr<PendingTable> pending, std::shared_ptr<std::atomic<bool>> alive,
                 std::shared_ptr<StderrTail> stderr_tail);
  StdioTransport(const StdioTransport&) = delete;
  StdioTransport& operator=(const StdioTransport&) = delete;
  ~StdioTransport();

  std::optional<process::Child> child;  // its streams were handed to the tasks
  bool has_process_group = false;                  // the process id is known and at least 1
  pid_t process_id = 0;                            // also its process-group id
  std::optional<base::async::Sender<std::string>> outgoing;
  std::shared_ptr<PendingTable> pending;
  std::shared_ptr<std::atomic<bool>> alive;  // false once the standard output has ended
  std::shared_ptr<StderrTail> stderr_tail;
};

// The three task bodies; each runs until its stream ends.
[[nodiscard]] asio::awaitable<void> connector_stderr_reader(base::UniqueFd stream,
                                                            std::string plugin_id,
                                                            std::vector<base::SecretString> secrets,
                                                            std::shared_ptr<StderrTail> tail);
[[nodiscard]] asio::awaitable<void> connector_stdin_writer(
    base::async::Receiver<std::string> outgoing, base::UniqueFd stream);
[[nodiscard]] asio::awaitable<void> connector_stdout_reader(
    base::UniqueFd stream, std::shared_ptr<PendingTable> pending,
    base::async::Sender<std::string> outgoing, std::shared_ptr<std::atomic<bool>> alive);

// A standard-error line as it is kept and echoed: every occurrence of each (non-empty) secret
// value replaced by "[REDACTED]", then trimmed of white space.
[[nodiscard]] std::string masked_stderr_line(std::string_view line,
                                             const std::vector<base::SecretString>& secrets);

}  // namespace kesu::device_agent::connectors
