// The records every part of the connector host shares: the newest standard-error lines of a
// standard-stream connector (StderrTail), the failure of a start, qualified tool names, the
// JSON-RPC messages the host sends with their process-wide request ids, and the three small
// rules every side applies: which specification names a built-in connector, how a tail is
// rendered, and what a JSON-RPC response amounts to.
//
//   auto kind = builtin_connector_kind(spec.transport, spec.command);   // none: a real program
//   std::string line = request_text(next_request_id(), "tools/list", json::FreeValue::object());
//   RpcOutcome outcome = json_rpc_outcome(response);   // the result, or "application_error: ..."
//
// JSON-RPC messages are compact with their keys in ascending byte order:
//   {"id":7,"jsonrpc":"2.0","method":"tools/call","params":{...}}
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/compact.h"
#include "base/json/value.h"
#include "device-agent/builtin_connectors/tool_result.h"

namespace kesu::device_agent::connectors {

// The failure of a call whose connector's output ended or whose queue closed.
inline constexpr std::string_view kConnectorClosed = "connector_closed";

namespace json = base::json;
using builtin_connectors::BuiltinConnector;

// The agent's own version, as its clientInfo names it.
inline constexpr std::string_view kClientVersion = "0.4.32";
inline constexpr std::string_view kProtocolVersion = "2025-06-18";

// What a request comes to: the result value, or an error text (a reason code, or
// "application_error: " and the server's message).
using RpcOutcome = std::expected<json::FreeValue, std::string>;

// The newest standard-error lines of one standard-stream connector: at most 20 lines and 4096
// counted bytes (each line counts its length plus one). Safe from any thread.
class StderrTail {
 public:
  static constexpr std::size_t kMaxLines = 20;
  static constexpr std::size_t kMaxBytes = 4096;

  // Appends a line (valid UTF-8), cut to 4096 bytes at a character boundary, then drops the
  // oldest lines until both limits hold: a line of exactly 4096 bytes leaves the tail empty.
  void push(std::string_view line);

 private:
  friend std::optional<std::string> connector_stderr_tail(const StderrTail& tail);
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
  std::uint64_t bytes_ = 0;
};

// The held lines, oldest first, joined by line feeds; none when no line is held.
[[nodiscard]] std::optional<std::string> connector_stderr_tail(const StderrTail& tail);

// Why a connector did not start: a reason code of the start, or the error text of the failed
// handshake step; the standard-error tail when the connector had a child that wrote one;
// `builtin` only for "builtin_connector_unknown".
struct ConnectorStartFailure {
  std::string reason = {};
  std::optional<std::string> stderr = {};
  bool builtin = false;

  bool operator==(const ConnectorStartFailure&) const = default;
};

// The connector's name, a full stop and the tool's own name: notes.search.
[[nodiscard]] std::string qualified_tool_name(std::string_view connector_name,
                                              std::string_view tool_name);

// The built-in connector a specification names: transport "stdio" with a command
// "builtin:NAME", or transport "builtin" with a command "NAME" or "builtin:NAME"; NAME one of
// filesystem, clipboard, system, market. Everything is compared exactly.
[[nodiscard]] std::optional<BuiltinConnector> builtin_connector_kind(
    std::string_view transport, const std::optional<std::string>& command);

// The next id of the process-wide request counter (1 first); never repeats while the process
// lives.
[[nodiscard]] std::uint64_t next_request_id();

// The compact texts of a request and of a notification.
[[nodiscard]] std::string request_text(std::uint64_t id, std::string_view method,
                                       const json::FreeValue& params);
[[nodiscard]] std::string notification_text(std::string_view method, const json::FreeValue& params);

// The parameters of "initialize": empty capabilities, clientInfo vaxo and the agent's version,
// protocol version 2025-06-18.
[[nodiscard]] json::FreeValue initialize_params();

// The last sign of life of one tool call: when it was sent, then each progress notification the
// server sends for it (its request id as the progressToken). Safe from any thread.
class CallProgress {
 public:
  using Clock = std::chrono::steady_clock;
  CallProgress() : last_(Clock::now().time_since_epoch().count()) {}
  void touch() { last_.store(Clock::now().time_since_epoch().count()); }
  [[nodiscard]] Clock::time_point last() const {
    return Clock::time_point(Clock::duration(last_.load()));
  }

 private:
  std::atomic<Clock::rep> last_;
};

// The request id a "notifications/progress" message reports on (its params.progressToken, a
// non-negative integer); none for any other message.
[[nodiscard]] std::optional<std::uint64_t> progress_token(const json::FreeValue& message);

// An id (the value of a message's `id` or a progress token) when it is a non-negative integer
// that fits in 64 bits.
[[nodiscard]] std::optional<std::uint64_t> unsigned_id(const json::FreeValue& id);

// A response's outcome: an `error` member (whatever its value) gives "application_error: " and
// the error's string `message` (else "unknown"); else a `result` member gives its value; else
// null. The id is not looked at.
[[nodiscard]] RpcOutcome json_rpc_outcome(const json::FreeValue& message);

}  // namespace kesu::device_agent::connectors
