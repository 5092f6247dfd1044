#include "device-agent/builtin_connectors/descriptors.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace kesu::device_agent::builtin_connectors {
namespace {

using base::json::FreeValue;

// One argument of a tool; unset keywords are absent from its schema.
struct Property {
  const char* name;
  FreeValue type;  // a type name, or an array of type names
  const char* description = nullptr;
  std::optional<std::int64_t> minimum = std::nullopt;
  std::optional<std::int64_t> maximum = std::nullopt;
  std::optional<FreeValue> default_value = std::nullopt;
  std::optional<FreeValue> items = std::nullopt;
};

// Every schema has the same frame: an object type, one property per argument, `required` only
// where there are required arguments, no other members.
AppTool tool(const char* name, const char* description, std::initializer_list<Property> properties,
             std::initializer_list<const char*> required = {}) {
  FreeValue props = FreeValue::object();
  for (const Property& p : properties) {
    FreeValue schema = FreeValue::object();
    schema["type"] = p.type;
    if (p.description != nullptr) schema["description"] = p.description;
    if (p.minimum) schema["minimum"] = *p.minimum;
    if (p.maximum) schema["maximum"] = *p.maximum;
    if (p.default_value) schema["default"] = *p.default_value;
    if (p.items) schema["items"] = *p.items;
    props[p.name] = std::move(schema);
  }
  FreeValue schema = FreeValue::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  if (required.size() != 0) {
    FreeValue names = FreeValue::array();
    for (const char* r : required) names.push_back(r);
    schema["required"] = std::move(names);
  }
  schema["additionalProperties"] = false;
  return AppTool{name, description, std::move(schema)};
}

}  // namespace

std::vector<AppTool> filesystem_tool_descriptors() {
  return {
      tool(
          "read_file",
          "Read UTF-8 text from a local file with optional 1-based line slicing (capped at 2 MiB).",
          {{.name = "path", .type = "string", .description = "File path (supports ~ home prefix)."},
           {.name = "start_line",
            .type = "integer",
            .description = "1-based first line to return.",
            .minimum = 1},
           {.name = "max_lines",
            .type = "integer",
            .description = "Maximum lines to return.",
            .minimum = 1,
            .maximum = 2000},
           {.name = "max_bytes",
            .type = "integer",
            .description = "Maximum bytes to read (default and max 2 MiB).",
            .minimum = 1,
            .maximum = 2097152}},
          {"path"}),
      tool("write_file", "Write or append UTF-8 text to a local file (capped at 2 MiB per call).",
           {{.name = "path", .type = "string", .description = "Destination file path."},
            {.name = "content", .type = "string", .description = "UTF-8 text content to write."},
            {.name = "append",
             .type = "boolean",
             .description = "Append instead of overwriting.",
             .default_value = false},
            {.name = "create_dirs",
             .type = "boolean",
             .description = "Create missing parent directories.",
             .default_value = false}},
           {"path", "content"}),
      tool("edit_file",
           "Replace an exact text snippet inside an existing UTF-8 file (capped at 2 MiB).",
           {{.name = "path", .type = "string", .description = "File path to modify."},
            {.name = "old_text",
             .type = "string",
             .description = "Exact existing text to replace (non-empty)."},
            {.name = "new_text", .type = "string", .description = "Replacement text."},
            {.name = "replace_all",
             .type = "boolean",
             .description = "Replace every occurrence instead of requiring a unique match.",
             .default_value = false}},
           {"path", "old_text", "new_text"}),
      tool("list_directory",
           "List files and subdirectories in a local directory (sorted, bounded).",
           {{.name = "path", .type = "string", .description = "Directory path."},
            {.name = "max_entries",
             .type = "integer",
             .minimum = 1,
             .maximum = 500,
             .default_value = 200},
            {.name = "include_hidden", .type = "boolean", .default_value = false}},
           {"path"}),
      tool("search_files",
           "Search files under a directory by filename pattern (supports *) and/or UTF-8 content "
           "substring.",
           {{.name = "path", .type = "string", .description = "Root directory to search."},
            {.name = "name_pattern",
             .type = "string",
             .description = "Optional filename substring or * wildcard pattern."},
            {.name = "content_query",
             .type = "string",
             .description = "Optional text substring to search inside files."},
            {.name = "max_depth",
             .type = "integer",
             .minimum = 0,
             .maximum = 16,
             .default_value = 8},
            {.name = "max_results",
             .type = "integer",
             .minimum = 1,
             .maximum = 200,
             .default_value = 50},
            {.name = "case_sensitive", .type = "boolean", .default_value = false}},
           {"path"}),
      tool(
          "file_info",
          "Inspect metadata (existence, kind, byte size, readonly, modified time) of a local path.",
          {{.name = "path", .type = "string", .description = "File or directory path."}}, {"path"}),
  };
}

std::vector<AppTool> clipboard_tool_descriptors() {
  return {
      tool("read_text",
           "Read plain UTF-8 text currently stored in the OS clipboard (capped at 2 MiB).", {}),
      tool(
          "write_text",
          "Write exact UTF-8 text into the OS clipboard (supports Chinese, code, tables; capped at "
          "2 MiB).",
          {{.name = "text",
            .type = "string",
            .description = "UTF-8 text to place on the clipboard."}},
          {"text"}),
  };
}

std::vector<AppTool> system_tool_descriptors() {
  return {
      tool("run_command",
           "Execute a local program directly with bounded timeout (default 30s, max 120s) and "
           "bounded stdout/stderr (256 KiB).",
           {{.name = "command",
             .type = "string",
             .description = "Executable name or path (no implicit shell interpolation)."},
            {.name = "args",
             .type = "array",
             .default_value = FreeValue::array(),
             .items = FreeValue{{"type", "string"}}},
            {.name = "cwd",
             .type = "string",
             .description = "Optional working directory (must exist)."},
            {.name = "timeout_seconds",
             .type = "integer",
             .minimum = 1,
             .maximum = 120,
             .default_value = 30}},
           {"command"}),
      tool("open_target",
           "Open an http/https URL or an existing local file/folder with the OS default "
           "application.",
           {{.name = "target",
             .type = "string",
             .description = "http(s) URL or existing local file/directory path."}},
           {"target"}),
      tool("system_info",
           "Read basic OS, architecture, CPU thread count, hostname, home directory, and "
           "connected displays overview.",
           {}),
      tool("list_processes",
           "List running processes (bounded, with optional case-insensitive name filter).",
           {{.name = "filter",
             .type = "string",
             .description = "Optional substring filter on process name."},
            {.name = "limit",
             .type = "integer",
             .minimum = 1,
             .maximum = 200,
             .default_value = 50}}),
      tool("list_monitors",
           "List all active displays with virtual desktop coordinates, resolution, DPI scale, and "
           "active capture target.",
           {}),
      tool("select_monitor",
           "Switch desktop capture to a specific monitor by id (from list_monitors), or omit/null "
           "to return to the primary display.",
           {{.name = "monitor_id",
             .type = FreeValue::array({"string", "null"}),
             .description = "Monitor id from list_monitors, or null for primary."}}),
  };
}

std::vector<AppTool> market_tool_descriptors() {
  return {
      tool("search_plugins",
           "Read-only search over Vaxo's curated plugin store catalog (remote control, themes, "
           "built-in connectors, MCP connectors, skills, quick menus, official desktop "
           "companions, experimental surface overlays). Returns recommendations only; never "
           "installs or modifies anything.",
           {{.name = "query",
             .type = "string",
             .description = "Search keywords matching plugin name, id, category, kind, tags, or "
                            "summary (empty string lists all curated plugins)."},
            {.name = "category",
             .type = "string",
             .description =
                 "Optional category or kind filter (e.g. '远程控制', '主题', '文件', '系统', "
                 "'浏览器', '开发', '记忆', '技能', '快捷菜单', '伙伴', '浮层界面', 'theme', "
                 "'connector', 'skill', 'menu', 'companion', 'surface', 'remote_control')."},
            {.name = "limit",
             .type = "integer",
             .description = "Maximum number of recommendations to return.",
             .minimum = 1,
             .maximum = 50,
             .default_value = 15}},
           {"query"}),
  };
}

std::vector<AppTool> tool_descriptors(BuiltinConnector connector) {
  switch (connector) {
    case BuiltinConnector::filesystem:
      return filesystem_tool_descriptors();
    case BuiltinConnector::clipboard:
      return clipboard_tool_descriptors();
    case BuiltinConnector::system:
      return system_tool_descriptors();
    case BuiltinConnector::market:
      return market_tool_descriptors();
  }
  return {};
}

}  // namespace kesu::device_agent::builtin_connectors
