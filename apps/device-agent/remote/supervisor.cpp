#include "device-agent/remote/supervisor.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <set>
#include <system_error>
#include <utility>

#include "base/async/optional_branch.h"
#include "base/async/select.h"
#include "device-agent/remote/plugin_gate.h"
#include "device-agent/run/device_error_log.h"
#include "device-link/remote/remote_validators.h"
#include "platform/linux/file_keychain.h"
#include "platform/linux/folders.h"

namespace kesu::device_agent::remote {
namespace {

using Clock = std::chrono::steady_clock;
using base::async::maybe;
using base::async::select;

// Whether anything is there, a symbolic link included.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

struct Loaded {
  std::optional<bool> plugin;  // none: not re-checked
  std::optional<records::RemoteControlConfig> config;
};

// Waits for each task until it ends or the common deadline passes; one still running then is
// cancelled, and waited for until it has unwound.
asio::awaitable<void> end_tasks(const std::vector<base::async::Task<void>>& tasks,
                                Clock::time_point deadline) {
  const auto ex = co_await asio::this_coro::executor;
  for (const auto& task : tasks) {
    if (task.is_finished()) continue;
    auto which = co_await select(task.join(), base::async::sleep_until(ex, deadline));
    if (which.index() == 0) continue;
    task.abort();
    (void)co_await task.join();
  }
}

}  // namespace

SupervisorTaskStarters SupervisorTaskStarters::real() {
  return {
      .pairing =
          [](RemoteTaskContext context, PairingInputs inputs) {
            auto* runtime = context.runtime;
            return runtime->spawn(remote_pairing_task(std::move(context), std::move(inputs)));
          },
      .reconnect =
          [](RemoteTaskContext context, ReconnectInputs inputs) {
            auto* runtime = context.runtime;
            return runtime->spawn(remote_reconnect_task(std::move(context), std::move(inputs)));
          },
  };
}

RemoteSupervisor::RemoteSupervisor(SupervisorInputs inputs)
    : context_(std::move(inputs.context)),
      relay_supported_(std::move(inputs.relay_supported)),
      requests_(std::move(inputs.reconnect_requests)),
      starters_(std::move(inputs.starters)),
      group_(reason_channel().first) {
  context_.status = std::make_shared<RemoteStatusState>(context_.profile_dir,
                                                        blocking_pool_submit(*context_.runtime));
  config_ = default_remote_config(context_.device_id);
}

bool RemoteSupervisor::active() const {
  return plugin_ && config_.enabled && relay_supported_.borrow() &&
         !context_.controls->stop_requested->load();
}

asio::awaitable<void> RemoteSupervisor::start() {
  manifest_signature_ = remote_manifest_signature(context_.plugins_dir);
  config_signature_ = file_signature(context_.profile_dir / kRemoteConfigFile);
  auto load = [check_plugin = manifest_signature_.has_value(),
               load_config = config_signature_.has_value(), plugins = context_.plugins_dir,
               profile = context_.profile_dir, device = context_.device_id,
               keychain = context_.keychain] {
    Loaded out;
    out.plugin = check_plugin && remote_plugin_enabled(plugins);
    if (load_config) out.config = load_remote_config(profile, device, *keychain);
    if (!out.config) out.config = default_remote_config(device);
    return out;
  };
  auto job = context_.runtime->spawn_blocking(std::move(load));
  auto loaded = co_await job.join();
  plugin_ = loaded && *loaded->plugin;
  config_ = loaded ? std::move(*loaded->config) : default_remote_config(context_.device_id);
  handled_epoch_ = config_.revocation_epoch;
  handled_pair_request_ = 0;
  was_active_ = false;

  if (!plugin_) {
    remove_pair_ticket_files(context_.profile_dir);
    remove_remote_status_files(context_.profile_dir);
    context_.demand.set_remote_streaming(false);
    context_.status->lock().reset_status_uninstalled(config_.revocation_epoch);
  } else if (!config_.enabled) {
    remove_pair_ticket_files(context_.profile_dir);
    context_.demand.set_remote_streaming(false);
    context_.status->lock().reset_status_installed(false, config_.revocation_epoch);
  }
}

void RemoteSupervisor::move_paired_slot() {
  if (!slot_ || !slot_->paired->load()) return;
  sessions_.push_back({.peer_id = std::move(slot_->peer_id),
                       .stop = std::move(slot_->session_stop),
                       .task = std::move(slot_->task)});
  slot_.reset();
}

void RemoteSupervisor::remove_finished() {
  std::erase_if(sessions_, [](const SessionEntry& entry) { return entry.task.is_finished(); });
  if (slot_ && slot_->task.is_finished()) slot_.reset();
}

asio::awaitable<void> RemoteSupervisor::check_files() {
  auto manifest = remote_manifest_signature(context_.plugins_dir);
  auto config = file_signature(context_.profile_dir / kRemoteConfigFile);
  const bool check_plugin = manifest != manifest_signature_;
  const bool reload_config = config != config_signature_;
  if (!check_plugin && !reload_config) co_return;
  auto load = [check_plugin, manifest_present = manifest.has_value(), reload_config,
               config_present = config.has_value(), plugins = context_.plugins_dir,
               profile = context_.profile_dir, device = context_.device_id,
               keychain = context_.keychain] {
    Loaded out;
    if (check_plugin) out.plugin = manifest_present && remote_plugin_enabled(plugins);
    if (reload_config) {
      out.config = config_present ? load_remote_config(profile, device, *keychain)
                                  : default_remote_config(device);
    }
    return out;
  };
  auto job = context_.runtime->spawn_blocking(std::move(load));
  auto loaded = co_await job.join();
  if (!loaded) co_return;
  if (loaded->plugin) {
    plugin_ = *loaded->plugin;
    manifest_signature_ = manifest;
  }
  // A configuration that could not be read keeps the old one; the next cycle tries again.
  if (loaded->config) {
    config_ = std::move(*loaded->config);
    config_signature_ = config;
  }
}

asio::awaitable<void> RemoteSupervisor::cycle() {
  move_paired_slot();
  remove_finished();
  co_await check_files();
  if (active() && handled_epoch_ == config_.revocation_epoch) {
    co_await active_cycle();
    co_return;
  }
  std::string reason = "relay_unavailable";
  if (!plugin_)
    reason = "plugin_uninstalled";
  else if (!config_.enabled)
    reason = "remote_disabled";
  else if (handled_epoch_ != config_.revocation_epoch)
    reason = "revoked_by_desktop";
  else if (context_.controls->stop_requested->load())
    reason = "local_emergency_stop";  // a stop that came during this cycle: not the relay's doing
  co_await inactive_cycle(std::move(reason));
}

asio::awaitable<void> RemoteSupervisor::inactive_cycle(std::string reason) {
  const bool epoch_unchanged = handled_epoch_ == config_.revocation_epoch;
  const bool only_the_epoch = active() && !epoch_unchanged;
  const auto& dir = context_.profile_dir;
  const bool nothing_to_clean =
      !was_active_ && !slot_ && epoch_unchanged && sessions_.empty() &&
      !entry_exists(dir / kRemoteTicketFile) && !entry_exists(dir / kOldRemoteTicketFile) &&
      (plugin_ ||
       (!entry_exists(dir / kRemoteStatusFile) && !entry_exists(dir / kOldRemoteStatusFile)));
  if (!nothing_to_clean)
    co_await shutdown_sessions(std::move(reason), config_.revocation_epoch, plugin_,
                               plugin_ && config_.enabled);
  handled_epoch_ = config_.revocation_epoch;
  handled_pair_request_ = config_.pair_request_nonce;
  if (only_the_epoch) {
    co_await active_cycle();
    co_return;
  }
  was_active_ = false;
  pending_.reset();
}

asio::awaitable<void> RemoteSupervisor::active_cycle() {
  std::set<std::string_view> paired;
  for (const auto& peer : config_.paired_peers) paired.insert(peer.peer_id);
  auto revoked = [&](PeerIdCell& cell) {
    std::lock_guard lock(cell.mutex);
    return !cell.peer_id.empty() && !paired.contains(cell.peer_id);
  };
  for (auto& entry : sessions_)
    if (revoked(*entry.peer_id)) entry.stop.send_replace("peer_revoked");
  if (slot_ && revoked(*slot_->peer_id)) slot_->session_stop.send_replace("peer_revoked");
  was_active_ = true;

  {
    auto locked = context_.status->lock();
    locked.set_suppressed(false);
    auto& status = locked.status();
    std::string_view state = "ready";
    if (!status.connected_peers.empty())
      state = "connected";
    else if (status.pending_sas)
      state = "awaiting_sas";
    else if (slot_)
      state = "waiting_for_peer";
    if (!status.plugin_installed || !status.enabled ||
        status.revocation_epoch != config_.revocation_epoch || status.relay_state != state) {
      status.plugin_installed = true;
      status.enabled = true;
      status.revocation_epoch = config_.revocation_epoch;
      status.relay_state = std::string(state);
      locked.write_remote_status();
    }
  }

  if (pending_) {
    auto request = std::move(*pending_);
    pending_.reset();
    co_await handle_request(std::move(request));
  }

  if (config_.pair_request_nonce > handled_pair_request_) {
    handled_pair_request_ = config_.pair_request_nonce;
    remove_finished();
    if (slot_) {
      if (slot_->paired->load()) {
        move_paired_slot();
      } else {
        slot_->pairing_stop.send_replace("superseded_pair_request");
        slot_->task.abort();
        slot_.reset();
      }
    }
    remove_finished();
    if (sessions_.size() < kMaxRemoteSessions) start_pairing();
  }
}

asio::awaitable<void> RemoteSupervisor::handle_request(RemoteReconnectRequest request) {
  remove_finished();
  if (!device_link::validate_remote_reconnect_request(request.session_id, request.peer_id,
                                                      request.reconnect_nonce))
    co_return;
  if (std::ranges::none_of(config_.paired_peers, [&](const records::PairedPeerRecord& peer) {
        return peer.peer_id == request.peer_id;
      }))
    co_return;
  // Older sessions of the same peer are told why and given the shutdown's grace to say so.
  std::vector<SessionEntry> superseded;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    bool same = false;
    {
      std::lock_guard lock(it->peer_id->mutex);
      same = it->peer_id->peer_id == request.peer_id;
    }
    if (!same) {
      ++it;
      continue;
    }
    it->stop.send_replace("superseded_by_reconnect");
    superseded.push_back(std::move(*it));
    it = sessions_.erase(it);
  }
  if (!superseded.empty()) {
    std::vector<base::async::Task<void>> tasks;
    for (const auto& entry : superseded) tasks.push_back(entry.task);
    co_await end_tasks(tasks, Clock::now() + kShutdownGrace);
  }
  if (sessions_.size() >= kMaxRemoteSessions) co_return;
  auto [stop_tx, stop_rx] = reason_channel();
  auto cell = std::make_shared<PeerIdCell>();
  cell->peer_id = request.peer_id;
  ReconnectInputs inputs{.request = std::move(request),
                         .group = group_.subscribe(),
                         .session_stop = std::move(stop_rx),
                         .peer_id = cell,
                         .start_epoch = config_.revocation_epoch};
  auto task = starters_.reconnect(context_, std::move(inputs));
  sessions_.push_back({.peer_id = std::move(cell), .stop = std::move(stop_tx), .task = task});
}

void RemoteSupervisor::start_pairing() {
  auto [pairing_tx, pairing_rx] = reason_channel();
  auto [stop_tx, stop_rx] = reason_channel();
  auto paired = std::make_shared<std::atomic<bool>>(false);
  auto cell = std::make_shared<PeerIdCell>();
  PairingInputs inputs{.pairing_stop = std::move(pairing_rx),
                       .group = group_.subscribe(),
                       .session_stop = std::move(stop_rx),
                       .paired = paired,
                       .peer_id = cell,
                       .start_epoch = config_.revocation_epoch};
  auto task = starters_.pairing(context_, std::move(inputs));
  slot_.emplace(PairingSlot{.pairing_stop = std::move(pairing_tx),
                            .paired = std::move(paired),
                            .peer_id = std::move(cell),
                            .session_stop = std::move(stop_tx),
                            .task = std::move(task)});
}

asio::awaitable<void> RemoteSupervisor::shutdown_sessions(std::string reason, std::uint64_t epoch,
                                                          bool plugin_installed, bool enabled) {
  if (!plugin_installed) context_.status->lock().set_suppressed(true);
  group_.send_replace(reason);
  std::vector<base::async::Task<void>> tasks;
  for (const auto& entry : sessions_) tasks.push_back(entry.task);
  if (slot_) {
    slot_->pairing_stop.send_replace(reason);
    tasks.push_back(slot_->task);
  }
  co_await end_tasks(tasks, Clock::now() + kShutdownGrace);
  slot_.reset();
  sessions_.clear();
  group_ = reason_channel().first;

  remove_pair_ticket_files(context_.profile_dir);
  context_.demand.set_remote_streaming(false);
  context_.controls->set_pause_request(/*local=*/false, /*paused=*/false);
  if (plugin_installed) {
    context_.status->lock().reset_status_installed(enabled, epoch);
  } else {
    remove_remote_status_files(context_.profile_dir);
    context_.status->lock().reset_status_uninstalled(epoch);
  }
}

asio::awaitable<void> RemoteSupervisor::final_shutdown(std::string reason) {
  co_await shutdown_sessions(std::move(reason), handled_epoch_, plugin_, false);
  pending_.reset();
  if (requests_) requests_->close();
  requests_.reset();
  // The last status write lands before the run ends.
  auto flush = [status = context_.status] {
    status->flush();
    return true;
  };
  auto job = context_.runtime->spawn_blocking(std::move(flush));
  (void)co_await job.join();
}

asio::awaitable<void> RemoteSupervisor::run() {
  co_await start();
  const auto ex = co_await asio::this_coro::executor;
  auto next_tick = Clock::now();
  for (;;) {
    if (context_.controls->stop_requested->load()) {
      co_await final_shutdown("local_emergency_stop");
      co_return;
    }
    auto requests = maybe(requests_ ? std::optional(requests_->recv()) : std::nullopt);
    auto which = co_await select(context_.controls->wait_until_true(), relay_supported_.changed(),
                                 std::move(requests), base::async::sleep_until(ex, next_tick));
    switch (which.index()) {
      case 0:
        co_await final_shutdown("local_emergency_stop");
        co_return;
      case 1:
        if (!std::get<1>(which)) {
          co_await final_shutdown("relay_unavailable");
          co_return;
        }
        break;
      case 2:
        if (auto& request = std::get<2>(which))
          pending_ = std::move(*request);
        else
          requests_.reset();  // closed: no more requests
        break;
      default: {
        // A late tick delays the ones after it rather than bunching them.
        const auto now = Clock::now();
        next_tick += kSupervisorTick;
        if (next_tick <= now) next_tick = now + kSupervisorTick;
        break;
      }
    }
    co_await cycle();
  }
}

namespace {

asio::awaitable<void> remote_supervisor(RemoteSupervisor supervisor) {
  co_await supervisor.run();
}

}  // namespace

std::optional<base::async::Task<void>> start_remote_control(bool enabled,
                                                            RemoteControlStart start) {
  if (!enabled) return std::nullopt;
  if (!app_support_dir()) return std::nullopt;
  auto profile = app_support_subdir(start.device_id);
  if (!profile) return std::nullopt;
  auto data = app_support_dir();
  auto keys = platform::folders::key_store();
  if (!data || !keys) return std::nullopt;
  auto* runtime = start.runtime;
  RemoteTaskContext context{.runtime = runtime,
                            .profile_dir = std::move(*profile),
                            .plugins_dir = *data / "plugins",
                            .device_id = std::move(start.device_id),
                            .endpoint = std::move(start.endpoint),
                            .token = std::move(start.token),
                            .allow_loopback_development = start.allow_loopback_development,
                            .controls = std::move(start.controls),
                            .demand = std::move(start.demand),
                            .status = nullptr,
                            .network = std::move(start.network),
                            .frames = std::move(start.frames),
                            .projections = std::move(start.projections),
                            .control = std::move(start.control),
                            .keychain = std::make_shared<platform::keychain::FileKeychain>(*keys)};
  RemoteSupervisor supervisor({.context = std::move(context),
                               .relay_supported = std::move(start.relay_supported),
                               .reconnect_requests = std::move(start.reconnect_requests)});
  // Its tick comes every 150 ms for the whole run, mostly finding nothing to do: on a thread of
  // its own each tick wakes that thread alone, not a hand-off between the runtime's workers.
  return runtime->spawn_on_own_thread(remote_supervisor(std::move(supervisor)),
                                      "device-remote-supervisor");
}

}  // namespace kesu::device_agent::remote
