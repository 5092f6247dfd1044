// devlink connector-configs and connector: the connector host's configuration loading, start,
// requests and release, on the plugins folder and key store given.
#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/async/runtime.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "commands.h"
#include "device-agent/builtin_connectors/tool_result.h"
#include "device-agent/connectors/config.h"
#include "device-agent/connectors/start.h"
#include "device-agent/run/exit.h"
#include "net/network_watch.h"
#include "platform/linux/file_keychain.h"
#include "platform/linux/folders.h"

namespace kesu::devlink {
namespace {

namespace connectors = device_agent::connectors;
namespace json = base::json;

// "--keychain DIR" (else the programs' key store), then the positionals.
struct KeychainArgs {
  std::optional<std::string> keychain;
  std::vector<std::string_view> positionals;
};

std::optional<KeychainArgs> parse_keychain_args(Args args) {
  const ParsedArgs parsed = parse_args(args, {"--keychain"}, {});
  if (!parsed.complete || parsed.options.size() > 1) return std::nullopt;
  KeychainArgs out{std::nullopt, parsed.positionals};
  if (!parsed.options.empty()) out.keychain = std::string(parsed.options[0].second);
  return out;
}

std::optional<std::filesystem::path> keychain_folder(const KeychainArgs& args) {
  if (args.keychain) return std::filesystem::path(*args.keychain);
  return platform::folders::key_store();
}

void write_config(json::Writer& w, const connectors::ConnectorConfig& config) {
  w.begin_object();
  w.key("plugin_id");
  w.value_string(config.plugin_id);
  w.key("name");
  w.value_string(config.name);
  w.key("spec");
  w.value_raw(json::utf8_by_construction(json::write(config.spec)));
  w.key("plugin_dir");
  w.value_string(config.plugin_dir.native());
  w.key("secrets");  // names and byte counts only: the values never leave their buffers
  w.begin_object();
  for (const auto& [name, value] : config.secrets) {
    w.key(name);
    w.value_u64(value.size());
  }
  w.end_object();
  w.end_object();
}

void write_fingerprint(json::Writer& w, const std::vector<connectors::PluginFileState>& files) {
  w.begin_object();
  w.key("fingerprint");
  w.begin_array();
  for (const auto& file : files) {
    w.begin_object();
    w.key("path");
    w.value_string(file.path.native());
    if (file.status) {
      w.key("size");
      w.value_u64(file.status->size);
      w.key("modified");
      if (file.status->modified) {
        w.begin_array();
        w.value_i64(file.status->modified->seconds);
        w.value_u64(file.status->modified->nanoseconds);
        w.end_array();
      } else {
        w.value_null();
      }
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

}  // namespace

// devlink connector-configs [--keychain DIR] PLUGINS_DIR: one compact line per configuration in
// choice order ({"plugin_id","name","spec","plugin_dir","secrets": name to byte count}), then
// {"fingerprint":[{"path","size","modified":[SECONDS,NANOSECONDS]}, ...]} ({"path"} alone for a
// file whose status could not be read).
int cmd_connector_configs(Args args) {
  constexpr std::string_view kUsage = "connector-configs [--keychain DIR] PLUGINS_DIR";
  auto parsed = parse_keychain_args(args);
  if (!parsed || parsed->positionals.size() != 1) return usage(kUsage);
  const auto folder = keychain_folder(*parsed);
  if (!folder) return fail("no key store folder: HOME is not an absolute path");
  platform::keychain::FileKeychain keychain(*folder);
  const std::filesystem::path plugins(parsed->positionals[0]);
  for (const auto& config : connectors::read_connector_configs(plugins, keychain)) {
    json::Writer w;
    write_config(w, config);
    auto line = w.take();
    if (!line) return fail(std::string(json::write_error_text(line.error())));
    std::cout << *line << '\n';
  }
  json::Writer w;
  write_fingerprint(w, connectors::discover_chosen_plugins(plugins));
  auto line = w.take();
  if (!line) return fail(std::string(json::write_error_text(line.error())));
  std::cout << *line << '\n';
  return 0;
}

// devlink connector [--keychain DIR] PLUGINS_DIR PLUGIN_ID [TOOL ARGUMENTS_JSON]...: starts the
// chosen plugin's connector with start_connector and prints its tools (one compact AppTool per
// line), or "failed: REASON" and, when the connector wrote any, "stderr: TAIL" (exit 1). Then
// each TOOL (the server's own name) is called through connector_request ("tools/call"), one line
// per call: the result as compact JSON or "error: TEXT" (exit 1 when a call failed). Last the
// connector is released, and the process waits for its group's delayed kill before it ends.
int cmd_connector(Args args) {
  constexpr std::string_view kUsage =
      "connector [--keychain DIR] PLUGINS_DIR PLUGIN_ID [TOOL ARGUMENTS_JSON]...";
  auto parsed = parse_keychain_args(args);
  if (!parsed || parsed->positionals.size() < 2 || parsed->positionals.size() % 2 != 0)
    return usage(kUsage);
  struct Call {
    std::string tool;
    json::FreeValue arguments;
  };
  std::vector<Call> calls;
  for (std::size_t i = 2; i < parsed->positionals.size(); i += 2) {
    auto arguments = json::read_free(parsed->positionals[i + 1]);
    if (!arguments) return fail("arguments: " + arguments.error().message);
    calls.push_back({std::string(parsed->positionals[i]), std::move(*arguments)});
  }
  const auto folder = keychain_folder(*parsed);
  if (!folder) return fail("no key store folder: HOME is not an absolute path");
  platform::keychain::FileKeychain keychain(*folder);
  const std::string plugin_id(parsed->positionals[1]);
  auto configs =
      connectors::read_connector_configs(std::filesystem::path(parsed->positionals[0]), keychain);
  const connectors::ConnectorConfig* config = nullptr;
  for (const auto& c : configs) {
    if (c.plugin_id == plugin_id) config = &c;
  }
  if (!config) return fail(plugin_id + ": no chosen connector plugin of that id");

  // As in the agent: a child that stops reading its input must not end this process.
  std::signal(SIGPIPE, SIG_IGN);
  auto runtime = base::async::Runtime::create();
  if (!runtime) return fail("runtime: " + runtime.error());
  int status = 0;
  {
    auto started = (*runtime)->block_on(connectors::start_connector(
        **runtime, *config, network::subscribe_network_changes(nullptr)));
    if (!started) return fail("the start did not complete");
    if (!*started) {
      std::cout << "failed: " << started->error().reason << '\n';
      if (started->error().stderr) std::cout << "stderr: " << *started->error().stderr << '\n';
      std::cout.flush();
      return 1;
    }
    auto& connector = **started;
    for (const auto& tool : connector.tools) {
      std::string line;
      if (tool.serialize(line)) std::cout << line << '\n';
    }
    for (auto& call : calls) {
      json::FreeValue params = json::FreeValue::object();
      params["arguments"] = std::move(call.arguments);
      params["name"] = std::move(call.tool);
      auto outcome = (*runtime)->block_on(
          connectors::connector_request(*connector.transport, "tools/call", std::move(params)));
      if (!outcome) {
        status = fail("the call did not complete");
        break;
      }
      if (*outcome) {
        std::cout << base::json::compact(**outcome) << '\n';
      } else {
        std::cout << "error: " << outcome->error() << '\n';
        status = 1;
      }
    }
    std::cout.flush();
  }  // the release: the connector's group gets SIGTERM, its leader SIGKILL
  // The group's delayed SIGKILL, as at an exit of the agent.
  device_agent::stop_live_process_groups();
  return status;
}

}  // namespace kesu::devlink
