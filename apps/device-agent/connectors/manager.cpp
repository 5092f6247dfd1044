#include "device-agent/connectors/manager.h"

#include <thread>
#include <utility>

namespace kesu::device_agent::connectors {
namespace {

namespace async = base::async;

bool same_configuration(const ConnectorConfig& a, const ConnectorConfig& b) {
  return a.plugin_id == b.plugin_id && a.name == b.name && a.spec == b.spec &&
         a.secrets == b.secrets && a.plugin_dir == b.plugin_dir;
}

bool usable(const StartedConnector& connector) {
  const auto* stdio = std::get_if<StdioTransport>(connector.transport.get());
  return stdio == nullptr || (stdio->alive && stdio->alive->load());
}

std::size_t compact_size(const protocol::AppTool& tool) {
  std::string text;
  (void)tool.serialize(text);  // a refused tool adds nothing
  return text.size();
}

}  // namespace

ConnectorManager::ConnectorManager(async::Runtime& rt, std::filesystem::path plugins,
                                   std::filesystem::path status, network::NetworkGeneration net,
                                   async::watch::Sender<ToolList> tools,
                                   std::unique_ptr<platform::keychain::Keychain> keys,
                                   ManagerTimes t)
    : runtime(rt),
      plugins_dir(std::move(plugins)),
      status_path(std::move(status)),
      network(std::move(net)),
      tool_list(std::move(tools)),
      times(t),
      keychain(std::move(keys)) {}

ConnectorManager::Created ConnectorManager::create(
    async::Runtime& runtime, std::filesystem::path plugins_dir, std::filesystem::path status_path,
    network::NetworkGeneration network, std::unique_ptr<platform::keychain::Keychain> keychain,
    ManagerTimes times) {
  auto [sender, receiver] = async::watch::channel(ToolList{});
  std::shared_ptr<ConnectorManager> manager(
      new ConnectorManager(runtime, std::move(plugins_dir), std::move(status_path),
                           std::move(network), std::move(sender), std::move(keychain), times));
  return {std::move(manager), std::move(receiver)};
}

void spawn_connector_manager(std::shared_ptr<ConnectorManager> manager) {
  auto [notices, changes] = async::channel<FolderChange>(1);
  try {
    std::thread(plugins_dir_watcher, manager->plugins_dir, std::move(notices)).detach();
  } catch (...) {
    // No thread: its sending end went with it and the manager sees the channel closed.
  }
  auto& runtime = manager->runtime;
  (void)runtime.spawn(run_connector_manager(std::move(manager), std::move(changes)));
}

asio::awaitable<void> run_connector_manager(std::shared_ptr<ConnectorManager> manager,
                                            async::Receiver<FolderChange> notices) {
  co_await reload_connectors(manager);
  while (co_await notices.recv()) {
    auto reloading = co_await manager->reload_lock.lock();
    Fingerprint fingerprint = discover_chosen_plugins(manager->plugins_dir);
    bool unchanged = false;
    {
      auto last = co_await manager->last_fingerprint.lock();
      unchanged = last->has_value() && **last == fingerprint;
    }
    if (unchanged) continue;
    co_await load_plugins(manager, std::move(fingerprint));
  }
}

asio::awaitable<void> reload_connectors(std::shared_ptr<ConnectorManager> manager) {
  auto reloading = co_await manager->reload_lock.lock();
  Fingerprint fingerprint = discover_chosen_plugins(manager->plugins_dir);
  co_await load_plugins(manager, std::move(fingerprint));
}

asio::awaitable<void> connector_reload_task(std::shared_ptr<ConnectorManager> manager) {
  co_await reload_connectors(std::move(manager));
}

std::shared_ptr<const StartedConnector> find_reusable_connector(const Registry& existing,
                                                                const ConnectorConfig& config) {
  for (const auto& connector : existing) {
    if (same_configuration(connector->config, config) && usable(*connector)) return connector;
  }
  return nullptr;
}

asio::awaitable<AcquiredConnector> acquire_connector(async::Runtime& runtime,
                                                     ConnectorConfig config, Registry existing,
                                                     std::shared_ptr<async::Semaphore> permits,
                                                     network::NetworkGeneration network,
                                                     StartTimes times) {
  AcquiredConnector acquired;
  if (auto reusable = find_reusable_connector(existing, config)) {
    acquired.outcome = std::move(reusable);
    acquired.config = std::move(config);
    co_return acquired;
  }
  async::Permit permit;
  if (!builtin_connector_kind(config.spec.transport, config.spec.command))
    permit = co_await permits->acquire();
  auto started = co_await start_connector(runtime, config, std::move(network), times);
  permit.release();
  if (started) {
    acquired.outcome = std::make_shared<const StartedConnector>(std::move(*started));
  } else {
    acquired.outcome = std::unexpected(std::move(started.error()));
  }
  acquired.config = std::move(config);
  co_return acquired;
}

PublishedTools build_tool_list(const Registry& registry, std::size_t budget) {
  PublishedTools out;
  std::size_t total = 0;
  for (std::size_t i = 0; i < registry.size(); ++i) {
    for (const auto& tool : registry[i]->tools) {
      total += compact_size(tool);
      if (total > budget) {
        out.left_out.push_back(i);
        break;
      }
      out.tools.push_back(tool);
    }
  }
  return out;
}

asio::awaitable<void> load_plugins(std::shared_ptr<ConnectorManager> manager,
                                   Fingerprint fingerprint) {
  auto configs = read_connector_configs(manager->plugins_dir, *manager->keychain);
  Registry existing;
  {
    auto registry = co_await manager->registry.lock();
    existing = *registry;
  }
  auto permits = std::make_shared<async::Semaphore>(kStartPermits);
  std::vector<async::Task<AcquiredConnector>> acquisitions;
  acquisitions.reserve(configs.size());
  for (const auto& config : configs) {
    acquisitions.push_back(
        manager->runtime.spawn(acquire_connector(manager->runtime, config.clone(), existing,
                                                 permits, manager->network, manager->times.start)));
  }

  StatusMap status;
  Registry next;
  for (std::size_t i = 0; i < acquisitions.size(); ++i) {
    auto joined = co_await acquisitions[i].join();
    if (!joined) continue;  // aborted: the runtime is shutting down
    auto& acquired = *joined;
    if (acquired.outcome) {
      status[configs[i].plugin_id] = connector_status_entry(**acquired.outcome, false);
      next.push_back(std::move(*acquired.outcome));
    } else {
      status[configs[i].plugin_id] = failed_status_entry(acquired.outcome.error());
    }
  }

  {
    auto registry = co_await manager->registry.lock();
    *registry = next;
  }
  {
    auto last = co_await manager->last_fingerprint.lock();
    *last = std::move(fingerprint);
  }
  auto published = build_tool_list(next);
  for (const std::size_t index : published.left_out)
    status[next[index]->config.plugin_id] = connector_status_entry(*next[index], true);
  manager->tool_list.send_replace(std::move(published.tools));
  write_connector_status(manager->status_path, status);
}

protocol::AppCallResult app_call_error_result(std::uint64_t call_id, std::string reason) {
  json::FreeValue content = json::FreeValue::object();
  content["error"] = std::move(reason);
  return {call_id, false, std::move(content)};
}

}  // namespace kesu::device_agent::connectors
