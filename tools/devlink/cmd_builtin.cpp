#include <iostream>
#include <string>

#include "base/json/reader.h"
#include "commands.h"
#include "device-agent/builtin_connectors/filesystem.h"

namespace kesu::devlink {

namespace builtin = device_agent::builtin_connectors;

// devlink builtin filesystem TOOL ARGUMENTS_JSON: runs one filesystem tool and prints its result
// as compact JSON (exit 0, also for an error result), or "reason: " and the reason of a failed
// call (exit 1). Arguments that are not JSON fail as any devlink input does (exit 1).
int cmd_builtin(Args args) {
  constexpr std::string_view kUsage = "builtin filesystem TOOL ARGUMENTS_JSON";
  if (args.size() != 3 || args[0] != "filesystem") return usage(kUsage);
  auto arguments = base::json::read_free(args[2]);
  if (!arguments) return fail("arguments: " + arguments.error().message);
  auto outcome = builtin::filesystem_tools(std::string(args[1]), std::move(*arguments));
  if (!outcome) {
    std::cout << "reason: " << outcome.error() << '\n';
    return 1;
  }
  std::cout << outcome->serialize() << '\n';
  return 0;
}

}  // namespace kesu::devlink
