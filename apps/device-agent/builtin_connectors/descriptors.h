// The fixed tool descriptors of the four built-in connectors: name, English description and
// JSON Schema of the arguments, as the service offers them to its assistant. The tools read the
// members declared here. Each list is built anew and handed over by value.
//
//   for (const auto& tool : filesystem_tool_descriptors()) tool.serialize(out);
//   auto tools = tool_descriptors(BuiltinConnector::clipboard);   // read_text, write_text
#pragma once

#include <vector>

#include "device-agent/builtin_connectors/tool_result.h"
#include "device-link/protocol/agent_files.h"

namespace kesu::device_agent::builtin_connectors {

using device_link::protocol::AppTool;

// read_file, write_file, edit_file, list_directory, search_files, file_info.
[[nodiscard]] std::vector<AppTool> filesystem_tool_descriptors();
// read_text, write_text.
[[nodiscard]] std::vector<AppTool> clipboard_tool_descriptors();
// run_command, open_target, system_info, list_processes, list_monitors, select_monitor.
[[nodiscard]] std::vector<AppTool> system_tool_descriptors();
// search_plugins.
[[nodiscard]] std::vector<AppTool> market_tool_descriptors();

// The list of that connector, as the connector host selects it when it starts one.
[[nodiscard]] std::vector<AppTool> tool_descriptors(BuiltinConnector connector);

}  // namespace kesu::device_agent::builtin_connectors
