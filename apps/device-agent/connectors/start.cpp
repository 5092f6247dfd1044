#include "device-agent/connectors/start.h"

#include <sys/stat.h>

#include <array>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <utility>

#include "base/async/select.h"
#include "base/text.h"
#include "base/url/url.h"
#include "device-agent/builtin_connectors/descriptors.h"
#include "device-agent/connectors/process_group.h"

extern char** environ;

namespace kesu::device_agent::connectors {
namespace {

namespace async = base::async;
using device_link::protocol::AppTool;

constexpr std::array<std::string_view, 2> kExtraDirectories = {"/opt/homebrew/bin",
                                                               "/usr/local/bin"};
constexpr std::array<std::string_view, 9> kScrubbedPrefixes = {
    "KESU_", "VAXO_", "OPENAI_", "ANTHROPIC_", "GEMINI_", "ALIPAY_", "STRIPE_", "OIDC_", "JWT_"};
constexpr std::array<std::string_view, 4> kScrubbedSuffixes = {"_TOKEN", "_SECRET", "_API_KEY",
                                                               "_PRIVATE_KEY"};
constexpr std::size_t kMaxListPages = 100;

ConnectorStartFailure failure(std::string reason, std::optional<std::string> tail = std::nullopt) {
  return {std::move(reason), std::move(tail), false};
}

// A path's components as paths compare them: the root, then each part, ignoring empty parts
// (repeated or trailing slashes) and "." except at the start.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.push_back("/");
  bool first = true;
  while (!path.empty()) {
    const auto end = path.find('/');
    const std::string_view part = path.substr(0, end);
    path = end == std::string_view::npos ? std::string_view() : path.substr(end + 1);
    if (!part.empty() && (part != "." || (first && parts.empty()))) parts.push_back(part);
    first = false;
  }
  return parts;
}

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string ascii_upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

// Joins prefix and value in a wiping buffer.
base::SecretString prefixed(const std::optional<std::string>& prefix,
                            const base::SecretString& value) {
  base::SecretString text = base::SecretString::from(prefix.value_or(""));
  text.append(value.view());
  return text;
}

std::vector<AppTool> qualified(const std::string& connector_name, std::vector<AppTool> tools,
                               std::map<std::string, std::string>& tool_names) {
  for (auto& tool : tools) {
    std::string name = qualified_tool_name(connector_name, tool.name);
    tool_names.insert_or_assign(name, tool.name);
    tool.name = std::move(name);
  }
  return tools;
}

// The listed tools as AppTools under qualified names.
std::vector<AppTool> listed_tools(const std::string& connector_name,
                                  const std::vector<json::FreeValue>& listed,
                                  std::map<std::string, std::string>& tool_names) {
  std::vector<AppTool> tools;
  for (const auto& element : listed) {
    if (!element.is_object()) continue;
    const auto name = element.find("name");
    if (name == element.end() || !name->is_string()) continue;
    const auto& server_name = name->get_ref<const std::string&>();
    AppTool tool;
    tool.name = qualified_tool_name(connector_name, server_name);
    tool_names.insert_or_assign(tool.name, server_name);
    const auto description = element.find("description");
    if (description != element.end() && description->is_string())
      tool.description = description->get<std::string>();
    const auto schema = element.find("inputSchema");
    tool.input_schema = schema != element.end() ? *schema : json::FreeValue{{"type", "object"}};
    tools.push_back(std::move(tool));
  }
  return tools;
}

using Listing = std::expected<std::vector<json::FreeValue>, std::string>;

// initialize, the initialized notification and the paged listing; the tools as listed.
asio::awaitable<Listing> handshake(std::shared_ptr<ConnectorTransport> transport) {
  std::string method = "initialize";
  json::FreeValue params = initialize_params();
  auto init = co_await connector_request(*transport, std::move(method), std::move(params));
  if (!init) co_return std::unexpected(std::move(init.error()));
  method = "notifications/initialized";
  params = json::FreeValue::object();
  auto noted = co_await connector_notify(*transport, std::move(method), std::move(params));
  if (!noted) co_return std::unexpected(std::move(noted.error()));
  std::vector<json::FreeValue> tools;
  std::optional<std::string> cursor;
  for (std::size_t page = 0; page < kMaxListPages; ++page) {
    params = json::FreeValue::object();
    if (cursor) params["cursor"] = *cursor;
    method = "tools/list";
    auto listed = co_await connector_request(*transport, std::move(method), std::move(params));
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    if (!listed->is_object()) break;
    if (auto found = listed->find("tools"); found != listed->end() && found->is_array()) {
      for (auto& tool : *found) tools.push_back(std::move(tool));
    }
    const auto next = listed->find("nextCursor");
    if (next == listed->end() || !next->is_string()) break;
    cursor = next->get<std::string>();
  }
  co_return tools;
}

// Aborts the handshake when the start is left early (a time-out, an abandoned start).
struct AbortOnExit {
  async::Task<Listing>& task;
  ~AbortOnExit() { task.abort(); }
};

// Runs the handshake under the time limit and turns its outcome into the start's.
asio::awaitable<StartOutcome> finish_start(async::Runtime& runtime, const ConnectorConfig& config,
                                           std::shared_ptr<ConnectorTransport> transport,
                                           std::shared_ptr<StderrTail> tail, StartTimes times) {
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + times.handshake;
  auto task = runtime.spawn(handshake(transport));
  AbortOnExit abort_on_exit{task};
  auto tail_text = [&] { return tail ? connector_stderr_tail(*tail) : std::nullopt; };

  auto wait = async::select(task.join(), async::sleep_until(executor, deadline));
  auto which = co_await std::move(wait);
  if (which.index() == 1) {
    auto text = tail_text();
    task.abort();
    (void)co_await task.join();  // unwound at once: it lets go of the transport
    transport.reset();
    co_return std::unexpected(failure("connector_start_timed_out", std::move(text)));
  }
  auto listing = std::get<0>(std::move(which));
  if (!listing || !*listing) {
    std::string reason = listing ? std::move(listing->error()) : "connector_start_failed";
    co_await async::sleep_for(executor, times.pause_after_failure);
    auto text = tail_text();
    transport.reset();
    co_return std::unexpected(failure(std::move(reason), std::move(text)));
  }
  StartedConnector started{config.clone(), {}, std::move(transport), {}};
  started.tools = listed_tools(config.name, **listing, started.tool_names);
  co_return started;
}

StartOutcome start_builtin(async::Runtime& runtime, const ConnectorConfig& config,
                           BuiltinConnector kind) {
  StartedConnector started{config.clone(), {}, nullptr, {}};
  started.tools =
      qualified(config.name, builtin_connectors::tool_descriptors(kind), started.tool_names);
  started.transport = std::make_shared<ConnectorTransport>(std::in_place_type<BuiltinTransport>,
                                                           BuiltinTransport{kind, &runtime});
  return started;
}

// The child with its three tasks, or the reason it could not be had.
std::expected<std::shared_ptr<ConnectorTransport>, ConnectorStartFailure> spawn_stdio(
    async::Runtime& runtime, const ConnectorConfig& config,
    const std::shared_ptr<StderrTail>& tail) {
  const auto& spec = config.spec;
  if (!spec.command) return std::unexpected(failure("connector_command_missing"));
  const char* path_variable = std::getenv("PATH");
  const auto directories = search_directories(
      path_variable ? std::optional<std::string_view>(path_variable) : std::nullopt);
  const auto program = resolve_program(*spec.command, directories, config.plugin_dir);
  if (!program) return std::unexpected(failure("connector_program_not_found"));

  process::ChildSpec child_spec;
  child_spec.program = program->native();
  child_spec.args = spec.args;
  child_spec.cwd = config.plugin_dir;
  child_spec.in = child_spec.out = child_spec.err = process::Stdio::pipe;
  child_spec.own_process_group = true;
  const auto environment = connector_environment(config, directories);
  auto child = process::Child::spawn(child_spec, environment);
  if (!child) return std::unexpected(failure("connector_start_failed"));
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  if (!in.ok() || !out.ok() || !err.ok()) {
    terminate_process_group(std::move(*child));
    return std::unexpected(failure("connector_start_failed"));
  }

  std::vector<base::SecretString> secrets;
  for (const auto& [name, value] : config.secrets) {
    if (!value.empty()) secrets.push_back(value.clone());
  }
  (void)runtime.spawn(
      connector_stderr_reader(std::move(err), config.plugin_id, std::move(secrets), tail));
  auto [sender, receiver] = async::channel<std::string>(kOutgoingCapacity);
  auto pending = std::make_shared<PendingTable>();
  auto alive = std::make_shared<std::atomic<bool>>(true);
  (void)runtime.spawn(connector_stdin_writer(std::move(receiver), std::move(in)));
  (void)runtime.spawn(connector_stdout_reader(std::move(out), pending, sender, alive));
  return std::make_shared<ConnectorTransport>(std::in_place_type<StdioTransport>, std::move(*child),
                                              std::move(sender), std::move(pending),
                                              std::move(alive), tail);
}

std::expected<std::shared_ptr<ConnectorTransport>, ConnectorStartFailure> build_http(
    async::Runtime& runtime, const ConnectorConfig& config, network::NetworkGeneration network) {
  const auto& spec = config.spec;
  if (!spec.url || !spec.url->starts_with("https://"))
    return std::unexpected(failure("connector_url_invalid"));
  std::vector<std::pair<std::string, base::SecretString>> headers;
  for (const auto& declared : spec.secrets) {
    if (!declared.header) continue;
    auto value = config.secrets.find(declared.name);
    if (value == config.secrets.end()) continue;
    headers.emplace_back(*declared.header, prefixed(declared.prefix, value->second));
  }
  std::string host;
  if (auto url = base::url::Url::parse(*spec.url); url && url->host()) host = *url->host();
  const bool loopback = proxy::is_loopback_host(host);
  auto decision = proxy_decision_for(host, loopback);
  auto client = connector_http_client(runtime.executor(), decision, loopback);
  if (!client) return std::unexpected(failure(client.error()));
  const std::uint64_t generation = current_generation(network);
  return std::make_shared<ConnectorTransport>(std::in_place_type<HttpTransport>, runtime.executor(),
                                              *spec.url, std::move(host), std::move(headers),
                                              loopback, std::move(*client), generation,
                                              std::move(decision), std::move(network));
}

}  // namespace

std::vector<std::string> search_directories(std::optional<std::string_view> path_variable) {
  std::vector<std::string> directories;
  if (path_variable) {
    std::string_view rest = *path_variable;
    while (true) {
      const auto end = rest.find(':');
      const auto entry = rest.substr(0, end);
      if (!entry.empty()) directories.emplace_back(entry);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  for (auto extra : kExtraDirectories) {
    const auto wanted = components(extra);
    bool present = false;
    for (const auto& directory : directories) present = present || components(directory) == wanted;
    if (!present) directories.emplace_back(extra);
  }
  return directories;
}

std::optional<std::filesystem::path> resolve_program(std::string_view command,
                                                     const std::vector<std::string>& directories,
                                                     const std::filesystem::path& plugin_dir) {
  // Relative candidates are taken where the program will run.
  std::error_code ec;
  const auto base = std::filesystem::absolute(plugin_dir, ec);
  if (ec) return std::nullopt;
  auto qualifying = [&](const std::filesystem::path& candidate) {
    auto path = candidate.is_absolute() ? candidate : base / candidate;
    return is_executable_file(path) ? std::optional(std::move(path)) : std::nullopt;
  };
  if (command.starts_with('/') || components(command).size() >= 2)
    return qualifying(std::filesystem::path(command));
  for (const auto& directory : directories) {
    // Joining an empty name gives the folder itself, which never qualifies.
    if (auto found = qualifying(std::filesystem::path(directory) / command)) return found;
  }
  return std::nullopt;
}

bool is_scrubbed_variable(std::string_view name) {
  if (name.empty() || !base::text::is_valid_utf8(name)) return false;
  const std::string upper = ascii_upper(name);
  const std::string_view view = upper;
  for (auto prefix : kScrubbedPrefixes) {
    if (view.starts_with(prefix)) return true;
  }
  for (auto suffix : kScrubbedSuffixes) {
    if (view.ends_with(suffix)) return true;
  }
  return false;
}

std::vector<base::SecretString> connector_environment(const ConnectorConfig& config,
                                                      const std::vector<std::string>& directories) {
  // Name and entry, so that a later setting replaces an earlier one of the same name.
  std::vector<std::pair<std::string, base::SecretString>> entries;
  auto set = [&](std::string name, base::SecretString entry) {
    for (auto& [n, e] : entries) {
      if (n == name) {
        e = std::move(entry);
        return;
      }
    }
    entries.emplace_back(std::move(name), std::move(entry));
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) continue;  // not a variable
    const std::string_view name = entry.substr(0, equals);
    if (is_scrubbed_variable(name)) continue;
    set(std::string(name), base::SecretString::from(entry));
  }
  std::string path = "PATH=";
  for (std::size_t i = 0; i < directories.size(); ++i) {
    if (i > 0) path += ':';
    path += directories[i];
  }
  set("PATH", base::SecretString::from(path));
  for (const auto& declared : config.spec.secrets) {
    if (!declared.env) continue;
    auto value = config.secrets.find(declared.name);
    if (value == config.secrets.end()) continue;
    base::SecretString entry = base::SecretString::from(*declared.env + "=");
    entry.append(prefixed(declared.prefix, value->second).view());
    set(*declared.env, std::move(entry));
  }
  std::vector<base::SecretString> environment;
  environment.reserve(entries.size());
  for (auto& [name, entry] : entries) environment.push_back(std::move(entry));
  return environment;
}

asio::awaitable<StartOutcome> start_connector(base::async::Runtime& runtime,
                                              const ConnectorConfig& config,
                                              network::NetworkGeneration network,
                                              StartTimes times) {
  const auto& spec = config.spec;
  if (auto kind = builtin_connector_kind(spec.transport, spec.command))
    co_return start_builtin(runtime, config, *kind);
  if (spec.transport == "builtin")
    co_return std::unexpected(
        ConnectorStartFailure{"builtin_connector_unknown", std::nullopt, true});
  std::expected<std::shared_ptr<ConnectorTransport>, ConnectorStartFailure> transport;
  std::shared_ptr<StderrTail> tail;
  if (spec.transport == "stdio") {
    tail = std::make_shared<StderrTail>();
    transport = spawn_stdio(runtime, config, tail);
  } else if (spec.transport == "http") {
    transport = build_http(runtime, config, std::move(network));
  } else {
    co_return std::unexpected(failure("connector_transport_unknown"));
  }
  if (!transport) co_return std::unexpected(std::move(transport.error()));
  co_return co_await finish_start(runtime, config, std::move(*transport), std::move(tail), times);
}

}  // namespace kesu::device_agent::connectors
