// The filesystem tools' tests: a scratch folder, and a way to call one filesystem tool with JSON
// arguments.
#pragma once

#include <string>
#include <string_view>

#include "base/json/reader.h"
#include "base/testing/scratch_dir.h"
#include "device-agent/builtin_connectors/filesystem.h"

namespace kesu::device_agent::builtin_connectors::testing {

namespace fs = std::filesystem;
using TempTree = kesu::testing::ScratchDir;
using kesu::testing::mode_of;
using kesu::testing::names_in;
using kesu::testing::read_bytes;

// Runs a filesystem tool; a reason comes back as "reason: TEXT", a result as its compact JSON.
inline std::string run_tool(const std::string& tool, std::string_view arguments_json) {
  auto arguments = base::json::read_free(arguments_json);
  if (!arguments) return "bad test arguments: " + arguments.error().message;
  auto outcome = filesystem_tools(tool, std::move(*arguments));
  if (!outcome) return "reason: " + outcome.error();
  return outcome->serialize();
}

// A JSON string literal of a path or text, for building argument objects.
inline std::string json_string(std::string_view text) {
  return base::json::FreeValue(std::string(text)).dump();
}

// The structured content of a tool result given as compact JSON.
inline base::json::FreeValue structured(const std::string& result_json) {
  return base::json::FreeValue::parse(result_json)
      .value("structuredContent", base::json::FreeValue());
}

inline std::string result_text(const std::string& result_json) {
  auto value = base::json::FreeValue::parse(result_json);
  return value["content"][0]["text"].get<std::string>();
}

}  // namespace kesu::device_agent::builtin_connectors::testing
