// Starting one connector: the built-in tool sets are offered at once under qualified names; a
// standard-stream connector's program is found, started in a process group of its own with a
// scrubbed environment in its plugin folder, and its streams handed to the standard-stream
// tasks; an HTTP connector gets a client for its https endpoint with its secrets as headers.
// The last two then go through the Model Context Protocol handshake ("initialize", the
// initialized notification, "tools/list" with cursor paging, at most 100 pages) within 180 s,
// and every listed tool becomes an AppTool under its qualified name.
//
//   auto started = co_await start_connector(runtime, config, network);
//   if (!started) status(started.error().reason, started.error().stderr);
//
// The program: a command beginning with "/" or made of two or more path components (bin/server,
// ./server) is the one candidate; a bare name is looked up on the agent's PATH entries, then
// /opt/homebrew/bin and /usr/local/bin unless present. A candidate counts when it is a regular
// file with an execute bit (symbolic links followed). Relative candidates are taken in the
// plugin folder, where the program runs, and the absolute path tested is the one started.
//
// The program's environment is the agent's without every variable whose name (ASCII upper case)
// begins with KESU_, VAXO_, OPENAI_, ANTHROPIC_, GEMINI_, ALIPAY_, STRIPE_, OIDC_ or JWT_ or ends
// with _TOKEN, _SECRET, _API_KEY or _PRIVATE_KEY; PATH is the search directories joined by ":";
// each declared secret with an `env` and a stored value is set (its prefix before the value),
// also under a removed name. Its standard streams are three pipes of its own and nothing else
// is inherited.
//
// Failures: "connector_transport_unknown", "builtin_connector_unknown" (builtin set),
// "connector_url_invalid", "connector_client_failed", "connector_command_missing",
// "connector_program_not_found", "connector_start_failed", a handshake step's error text (after
// a 40 ms pause that lets the last standard-error lines in), "connector_start_timed_out"; the
// last two carry the standard-error tail when it holds a line. No failure leaves a process
// behind, and neither does abandoning the start.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/runtime.h"
#include "base/secret.h"
#include "device-agent/connectors/config.h"
#include "device-agent/connectors/records.h"
#include "device-agent/connectors/transport.h"
#include "net/network_watch.h"

namespace kesu::device_agent::connectors {

// The handshake's time limit and the pause after a failed handshake step.
struct StartTimes {
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(180);
  std::chrono::steady_clock::duration pause_after_failure = std::chrono::milliseconds(40);
};

using StartOutcome = std::expected<StartedConnector, ConnectorStartFailure>;

// The configuration must outlive the start; an HTTP connector keeps `network`.
[[nodiscard]] asio::awaitable<StartOutcome> start_connector(base::async::Runtime& runtime,
                                                            const ConnectorConfig& config,
                                                            network::NetworkGeneration network,
                                                            StartTimes times = {});

// The search directories for a PATH value (none when unset).
[[nodiscard]] std::vector<std::string> search_directories(
    std::optional<std::string_view> path_variable);

// The absolute path of the program to start, or none.
[[nodiscard]] std::optional<std::filesystem::path> resolve_program(
    std::string_view command, const std::vector<std::string>& directories,
    const std::filesystem::path& plugin_dir);

// Whether a variable of the agent is kept from every connector program.
[[nodiscard]] bool is_scrubbed_variable(std::string_view name);

// The connector program's whole environment ("NAME=VALUE" entries) from the agent's.
[[nodiscard]] std::vector<base::SecretString> connector_environment(
    const ConnectorConfig& config, const std::vector<std::string>& directories);

}  // namespace kesu::device_agent::connectors
