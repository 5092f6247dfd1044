// The one asynchronous entry point of every call of a built-in tool: call_builtin_tool picks the
// connector's arm and answers with the tool's ToolResult or with a reason text (the failure of
// the call itself), which the connector host passes on as the app call's error.
//
//   filesystem  one blocking job per call; a job that did not complete:
//               builtin_filesystem_task_failed
//   clipboard   read_text or write_text (clipboard.h); another name: "unknown clipboard tool
//               'NAME'"
//   system      system_tool_executor (system_tools.h), awaited in place
//   market      search_plugins (catalog.h), computed at once; another name: "unknown market tool
//               'NAME'"
//
// Tool names are compared byte for byte. `arguments` is the call's arguments (an empty object
// when it had none); when it is not an object, every member counts as absent. Nothing here keeps
// state; several calls may run at once. A blocking job, once started, runs to its end even when
// the call is abandoned.
//
//   auto outcome = co_await call_builtin_tool(runtime, BuiltinConnector::market, "search_plugins",
//                                             std::move(arguments));
//   if (!outcome) answer_error(outcome.error()); else answer(outcome->serialize());
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async/runtime.h"
#include "base/json/value.h"
#include "device-agent/builtin_connectors/tool_result.h"

namespace kesu::device_agent::builtin_connectors {

[[nodiscard]] boost::asio::awaitable<Outcome> call_builtin_tool(base::async::Runtime& runtime,
                                                                BuiltinConnector connector,
                                                                std::string name,
                                                                base::json::FreeValue arguments);

}  // namespace kesu::device_agent::builtin_connectors
