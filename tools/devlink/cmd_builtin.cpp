#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/async/runtime.h"
#include "base/json/reader.h"
#include "commands.h"
#include "device-agent/builtin_connectors/dispatch.h"

namespace kesu::devlink {

namespace builtin = device_agent::builtin_connectors;

// devlink builtin CONNECTOR TOOL ARGUMENTS_JSON [TOOL ARGUMENTS_JSON]...: runs the calls one
// after the other through call_builtin_tool on one runtime (so a monitor chosen by one call is
// seen by the next) and prints one line per call: the result as compact JSON, or "reason: " and
// the reason of a failed call. ARGUMENTS_JSON "-" reads the arguments from standard input (for
// texts longer than one command-line argument may be). Exit 0 when every call gave a result
// (also an error result), 1 when one failed; arguments that are not JSON fail as any devlink
// input does (exit 1).
int cmd_builtin(Args args) {
  constexpr std::string_view kUsage =
      "builtin filesystem|clipboard|system|market TOOL ARGUMENTS_JSON [TOOL ARGUMENTS_JSON]...";
  if (args.size() < 3 || args.size() % 2 == 0) return usage(kUsage);
  const auto connector = builtin::builtin_connector_from_name(args[0]);
  if (!connector) return usage(kUsage);
  struct Call {
    std::string tool;
    base::json::FreeValue arguments;
  };
  std::vector<Call> calls;
  std::optional<std::string> input;
  for (std::size_t i = 1; i < args.size(); i += 2) {
    std::string text(args[i + 1]);
    if (text == "-") {
      if (input) return usage(kUsage);  // standard input is read once
      input = read_stdin();
      text = *input;
    }
    auto arguments = base::json::read_free(text);
    if (!arguments) return fail("arguments: " + arguments.error().message);
    calls.push_back({std::string(args[i]), std::move(*arguments)});
  }

  // As in the agent: a child that stops reading its input must not end this process.
  std::signal(SIGPIPE, SIG_IGN);
  auto runtime = base::async::Runtime::create();
  if (!runtime) return fail("runtime: " + runtime.error());
  int status = 0;
  for (auto& call : calls) {
    auto outcome = (*runtime)->block_on(builtin::call_builtin_tool(
        **runtime, *connector, std::move(call.tool), std::move(call.arguments)));
    if (!outcome) return fail("the call did not complete");
    if (!*outcome) {
      std::cout << "reason: " << outcome->error() << '\n';
      status = 1;
    } else {
      std::cout << (*outcome)->serialize() << '\n';
    }
  }
  std::cout.flush();
  return status;
}

}  // namespace kesu::devlink
