// devlink remote-pair: one pairing of a mobile peer as the agent runs it (mint, ticket,
// rendezvous, key agreement, short-code confirmation, paired token), then the session loop after
// the hand-over, without a supervisor. The short code is decided with `devlink remote-config ...
// decide`, as the desktop shell would.
//
// Standard output, one line each: "status JSON" whenever "remote-control.status.json" changes,
// "control JSON" for every control message queued, "paired PEER_ID" at the hand-over and
// "ended" when the task has returned.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "base/async/watch.h"
#include "commands.h"
#include "device-agent/remote/pairing.h"
#include "device-agent/remote/state_files.h"
#include "devlink.h"
#include "platform/linux/file_keychain.h"
#include "platform/linux/folders.h"
#include "remote_watch.h"
#include "ui/capture/pacing.h"

namespace kesu::devlink {
namespace {

namespace asio = base::async::asio;
namespace protocol = device_link::protocol;
namespace agent_remote = device_agent::remote;
using namespace std::chrono_literals;

asio::awaitable<bool> run_pairing(agent_remote::RemoteTaskContext context,
                                  agent_remote::PairingInputs inputs) {
  co_await agent_remote::remote_pairing_task(std::move(context), std::move(inputs));
  co_return true;
}

}  // namespace

int cmd_remote_pair(Args args) {
  constexpr std::string_view kUsage =
      "remote-pair --profile DIR --plugins DIR --endpoint URL --device-id ID "
      "[--allow-loopback-development] [--confirmation-ms N]";
  const auto p =
      parse_args(args, {"--profile", "--plugins", "--endpoint", "--device-id", "--confirmation-ms"},
                 {"--allow-loopback-development"});
  if (!p.complete || !p.positionals.empty()) return usage(kUsage);
  std::string profile, plugins, endpoint, device_id;
  bool allow_loopback = false;
  agent_remote::PairingTimings timings;
  for (const auto& [name, value] : p.options) {
    if (name == "--profile") profile = value;
    if (name == "--plugins") plugins = value;
    if (name == "--endpoint") endpoint = value;
    if (name == "--device-id") device_id = value;
    if (name == "--allow-loopback-development") allow_loopback = true;
    if (name == "--confirmation-ms") {
      auto ms = parse_u64(value);
      if (!ms || *ms > 3'600'000) return fail("--confirmation-ms wants 0 to 3600000");
      timings.confirmation = std::chrono::milliseconds(*ms);
    }
  }
  if (profile.empty() || plugins.empty() || endpoint.empty() || device_id.empty())
    return usage(kUsage);
  const char* token_text = std::getenv("KESU_DEVICE_TOKEN");
  auto token = device_link::SecretToken::create(std::string(token_text ? token_text : ""));
  if (!token) return fail("KESU_DEVICE_TOKEN holds no usable token");
  auto folder = platform::folders::key_store();
  if (!folder) return fail("no key store folder: HOME is not an absolute path");
  auto keychain = std::make_shared<platform::keychain::FileKeychain>(*folder);

  const std::filesystem::path profile_dir = profile;
  const auto config =
      agent_remote::load_remote_config_or_default(profile_dir, device_id, *keychain);

  auto rt = base::async::Runtime::create({.worker_threads = 2});
  if (!rt) return fail(rt.error());
  auto& runtime = **rt;
  auto status = std::make_shared<agent_remote::RemoteStatusState>(
      profile_dir, agent_remote::blocking_pool_submit(runtime));
  status->lock().reset_status_installed(config.enabled, config.revocation_epoch);

  auto [frames_tx, frames_rx] =
      base::async::watch::channel(device_agent::capture::LatestCaptureState{});
  auto [projections_tx, projections_rx] =
      base::async::watch::channel<std::optional<protocol::RemoteProjectionSnapshot>>(std::nullopt);
  auto [network_tx, network_rx] = base::async::watch::channel<std::uint64_t>(0);
  auto [control_tx, control_rx] = base::async::channel<protocol::ControlClientMessage>(16);
  auto [pair_stop_tx, pair_stop_rx] = agent_remote::reason_channel();
  auto [group_tx, group_rx] = agent_remote::reason_channel();
  auto [stop_tx, stop_rx] = agent_remote::reason_channel();

  agent_remote::RemoteTaskContext context{
      .runtime = &runtime,
      .profile_dir = profile_dir,
      .plugins_dir = plugins,
      .device_id = device_id,
      .endpoint = endpoint,
      .token = std::make_shared<const device_link::SecretToken>(std::move(*token)),
      .allow_loopback_development = allow_loopback,
      .controls = device_agent::AgentControls::create(),
      .demand = device_agent::capture::CaptureDemand::create(ui::capture_common::CapturePacing{}),
      .status = status,
      .network = {std::move(network_rx), std::make_shared<std::atomic<std::uint64_t>>(0)},
      .frames = std::move(frames_rx),
      .projections = std::move(projections_rx),
      .control = std::move(control_tx),
      .keychain = keychain};
  agent_remote::PairingInputs inputs{.pairing_stop = std::move(pair_stop_rx),
                                     .group = std::move(group_rx),
                                     .session_stop = std::move(stop_rx),
                                     .start_epoch = config.revocation_epoch,
                                     .timings = timings};
  auto paired = inputs.paired;
  auto peer_cell = inputs.peer_id;

  auto printer = runtime.spawn(print_control(std::move(control_rx)));
  std::atomic<bool> done{false};
  StatusPrinter status_printer(profile_dir / agent_remote::kRemoteStatusFile);
  std::thread watcher([&] {
    bool told = false;
    while (!done.load()) {
      status_printer.poll();
      if (!told && paired->load()) {
        told = true;
        std::lock_guard lock(peer_cell->mutex);
        say("paired " + peer_cell->peer_id);
      }
      std::this_thread::sleep_for(20ms);
    }
  });

  auto ended = runtime.block_on(run_pairing(std::move(context), std::move(inputs)));
  status->flush();
  done.store(true);
  watcher.join();
  status_printer.poll();
  printer.abort();
  runtime.shutdown();
  if (!ended) return fail("the pairing task failed");
  say("ended");
  return 0;
}

}  // namespace kesu::devlink
