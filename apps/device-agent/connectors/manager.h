// The connector manager: the agent's one owner of connectors. It keeps the registry of started
// connectors, reloads it when the plugin files change (reusing unchanged running connectors,
// starting the others with at most four standard-stream or HTTP starts at a time), publishes the
// tool list the run loop sends as `app_tools`, and ends every reload by rewriting
// "connectors-status.json" for the desktop shell.
//
//   auto [manager, tools] = ConnectorManager::create(runtime, data / "plugins",
//                                                    data / "connectors-status.json",
//                                                    network::subscribe_network_changes(&watch),
//                                                    std::move(keychain));
//   spawn_connector_manager(manager);              // the initial load, then the folder watcher
//   while (co_await tools.changed()) send_app_tools(tools.borrow_and_update());
//
// Three things reload: the initial load, a change notice of the plugins folder watcher (skipped
// when the fingerprint of the plugin files is what the last reload began with), and a connector
// session that found a standard-stream connector dead (connector_reload_task). Reloads run one at
// a time under `reload_lock`; the registry lock and the fingerprint lock are held only for a
// copy, a comparison or a replacement, never across a wait for a connector. A connector dropped
// from the registry lives on while a snapshot or a running call still holds it, and its child
// ends when the last reference goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "base/async/semaphore.h"
#include "base/async/watch.h"
#include "device-agent/connectors/config.h"
#include "device-agent/connectors/folder_watch.h"
#include "device-agent/connectors/start.h"
#include "device-agent/connectors/status_file.h"
#include "device-link/protocol/control_client.h"
#include "net/network_watch.h"
#include "platform/keychain.h"

namespace kesu::device_agent::connectors {

namespace protocol = device_link::protocol;

// The most bytes of compact tool JSON one published list holds (0x30000).
inline constexpr std::size_t kToolListBudget = 196608;
inline constexpr std::size_t kStartPermits = 4;

using Registry = std::vector<std::shared_ptr<const StartedConnector>>;
using ToolList = std::vector<protocol::AppTool>;
using Fingerprint = std::vector<PluginFileState>;

struct ManagerTimes {
  StartTimes start;
  // How long a connector session waits for a fresh handshake after the server forgot its session.
  std::chrono::steady_clock::duration session_recovery = std::chrono::seconds(180);
  // How long a tool call of a standard-stream or HTTP connector waits with neither its answer nor
  // a progress notification before it ends with "connector_call_timed_out".
  std::chrono::steady_clock::duration call_limit = std::chrono::seconds(120);
};

class ConnectorManager {
 public:
  struct Created {
    std::shared_ptr<ConnectorManager> manager;
    base::async::watch::Receiver<ToolList> tool_list;  // nothing seen yet
  };
  // An empty registry, no fingerprint, an empty tool list at version 0. The key store opens the
  // connectors' sealed secrets; it is used only by reloads, one at a time.
  [[nodiscard]] static Created create(base::async::Runtime& runtime,
                                      std::filesystem::path plugins_dir,
                                      std::filesystem::path status_path,
                                      network::NetworkGeneration network,
                                      std::unique_ptr<platform::keychain::Keychain> keychain,
                                      ManagerTimes times = {});

  base::async::Runtime& runtime;
  const std::filesystem::path plugins_dir;
  const std::filesystem::path status_path;
  const network::NetworkGeneration network;  // every start gets a copy
  base::async::watch::Sender<ToolList> tool_list;
  base::async::Mutex<Registry> registry;  // registry order: the choice order of its reload
  base::async::Lock reload_lock;
  base::async::Mutex<std::optional<Fingerprint>> last_fingerprint;
  const ManagerTimes times;
  const std::unique_ptr<platform::keychain::Keychain> keychain;  // reloads only

 private:
  ConnectorManager(base::async::Runtime& rt, std::filesystem::path plugins,
                   std::filesystem::path status, network::NetworkGeneration net,
                   base::async::watch::Sender<ToolList> tools,
                   std::unique_ptr<platform::keychain::Keychain> keys, ManagerTimes t);
};

// Starts the folder watcher thread ("connector-folder-watch"; a thread that cannot be had leaves
// the notice channel closed) and the manager task. Call on the runtime the manager was made for.
void spawn_connector_manager(std::shared_ptr<ConnectorManager> manager);

// The manager task: the initial load, then a reload for every notice whose fingerprint differs
// from the last one; ends when the notice channel closes.
[[nodiscard]] asio::awaitable<void> run_connector_manager(
    std::shared_ptr<ConnectorManager> manager, base::async::Receiver<FolderChange> notices);

// One unconditional reload under the reload lock.
[[nodiscard]] asio::awaitable<void> reload_connectors(std::shared_ptr<ConnectorManager> manager);
// The same as the body of a task that a connector session starts and does not wait for.
[[nodiscard]] asio::awaitable<void> connector_reload_task(
    std::shared_ptr<ConnectorManager> manager);

// The reload proper: configurations, acquisitions (all at once, four permits), the new registry,
// the fingerprint stored, the tool list published, the status file written.
[[nodiscard]] asio::awaitable<void> load_plugins(std::shared_ptr<ConnectorManager> manager,
                                                 Fingerprint fingerprint);

// What one acquisition came to.
struct AcquiredConnector {
  ConnectorConfig config;
  std::expected<std::shared_ptr<const StartedConnector>, ConnectorStartFailure> outcome;
};

// A reusable connector of `existing`, or a start (at once for a built-in connector, else under
// one of the reload's permits).
[[nodiscard]] asio::awaitable<AcquiredConnector> acquire_connector(
    base::async::Runtime& runtime, ConnectorConfig config, Registry existing,
    std::shared_ptr<base::async::Semaphore> permits, network::NetworkGeneration network,
    StartTimes times);

// The first connector of `existing` started from a configuration equal to `config` (plugin id,
// name, the whole connector section, the secret values, the plugin folder) that is still usable:
// not a standard-stream connector whose output has ended.
[[nodiscard]] std::shared_ptr<const StartedConnector> find_reusable_connector(
    const Registry& existing, const ConnectorConfig& config);

// The published list: every tool of the registry in order while the running total of compact
// tool JSON stays within the budget. Once it is exceeded, the connector that crossed it and
// every later one with tools are marked (by registry index) and contribute nothing more.
struct PublishedTools {
  ToolList tools;
  std::vector<std::size_t> left_out;
};
[[nodiscard]] PublishedTools build_tool_list(const Registry& registry,
                                             std::size_t budget = kToolListBudget);

// {"call_id", "ok": false, "content": {"error": reason}}.
[[nodiscard]] protocol::AppCallResult app_call_error_result(std::uint64_t call_id,
                                                            std::string reason);

}  // namespace kesu::device_agent::connectors
