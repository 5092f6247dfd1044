// A started connector and how it is reached, and the two calls every conversation with a
// connector goes through.
//
//   auto result = co_await connector_request(*started.transport, "tools/call", params);
//   auto sent = co_await connector_notify(*started.transport, "notifications/initialized", {});
//
// A ConnectorTransport is a child's standard streams, a Streamable-HTTP endpoint or one of the
// agent's built-in connectors; releasing it (the last shared reference going) ends the child's
// process group or drops the HTTP client. Requests take their ids from the process-wide counter
// before they look at the transport. Nothing here has a time limit: callers bound their waits.
//
// Failures: "connector_closed" (the child's queue is closed, or its output ended before the
// answer), "connector_sent_no_answer" (an HTTP request accepted without a response), the HTTP
// transport's reason codes, "application_error: " and the server's message; for a built-in
// connector "builtin_method_unsupported" (any method but "tools/call"),
// "builtin_tool_name_missing" (no string `name`) and the tools' own failure texts.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/runtime.h"
#include "base/async/semaphore.h"
#include "device-agent/connectors/config.h"
#include "device-agent/connectors/http_transport.h"
#include "device-agent/connectors/records.h"
#include "device-agent/connectors/stdio_transport.h"
#include "device-link/protocol/agent_files.h"

namespace kesu::device_agent::connectors {

// A built-in connector, served in process on the runtime's blocking pool and tasks.
struct BuiltinTransport {
  BuiltinConnector connector;
  base::async::Runtime* runtime;
};

using ConnectorTransport = std::variant<StdioTransport, HttpTransport, BuiltinTransport>;

inline constexpr std::size_t kMaxCallsInFlight = 16;

// A connector that can take tool calls.
struct StartedConnector {
  ConnectorConfig config;                             // a copy of the one it started from
  std::vector<device_link::protocol::AppTool> tools;  // listing order, qualified names
  std::shared_ptr<ConnectorTransport> transport;
  std::map<std::string, std::string> tool_names;  // qualified name to the server's own name
  // The tool calls in flight: at most 16 at a time, later ones wait in order.
  std::shared_ptr<base::async::Semaphore> calls =
      std::make_shared<base::async::Semaphore>(kMaxCallsInFlight);
};

// The result value of the request, or an error text. The transport must outlive the call.
// With `progress` (a standard-stream or HTTP connector, params an object), the request asks for
// progress notifications (params._meta.progressToken = its id) and each one touches `progress`.
[[nodiscard]] asio::awaitable<RpcOutcome> connector_request(
    ConnectorTransport& transport, std::string method, json::FreeValue params,
    std::shared_ptr<CallProgress> progress = nullptr);
// Nothing, or an error text.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> connector_notify(
    ConnectorTransport& transport, std::string method, json::FreeValue params);

}  // namespace kesu::device_agent::connectors
