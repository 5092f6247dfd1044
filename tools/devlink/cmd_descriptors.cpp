#include <iostream>
#include <string>

#include "base/json/writer.h"
#include "commands.h"
#include "device-agent/builtin_connectors/descriptors.h"

namespace kesu::devlink {

namespace builtin = device_agent::builtin_connectors;

// devlink descriptors filesystem|clipboard|system|market: the connector's tool descriptors, one
// compact AppTool per line, in list order.
int cmd_descriptors(Args args) {
  if (args.size() != 1) return usage("descriptors filesystem|clipboard|system|market");
  auto connector = builtin::builtin_connector_from_name(args[0]);
  if (!connector) return usage("descriptors filesystem|clipboard|system|market");
  std::string out;
  for (const auto& tool : builtin::tool_descriptors(*connector)) {
    if (auto written = tool.serialize(out); !written)
      return fail(base::json::write_error_text(written.error()));
    out += '\n';
  }
  std::cout << out;
  return 0;
}

}  // namespace kesu::devlink
