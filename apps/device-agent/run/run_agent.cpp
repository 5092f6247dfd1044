#include "device-agent/run/run_agent.h"

#include <boost/asio/this_coro.hpp>

#include "device-agent/link/session_ids.h"
#include "device-agent/relay/provider_host.h"
#include "device-agent/remote/supervisor.h"
#include "device-agent/run/console.h"
#include "device-agent/run/device_error_log.h"
#include "device-agent/run/run_state.h"
#include "device-agent/run/serving.h"
#include "device-agent/run/signals.h"
#include "device-agent/run/status_lines.h"
#include "device-link/panic.h"
#include "platform/display.h"
#include "platform/linux/file_keychain.h"
#include "platform/linux/folders.h"

namespace kesu::device_agent {
namespace {

namespace async = base::async;
using Reason = std::optional<std::string>;
using Pixels = ui::wgc_frame_source::CurrentPrimaryScreenPixels;

constexpr auto kClosingHandshakeLimit = std::chrono::seconds(3);
constexpr auto kRemoteControlEndLimit = std::chrono::milliseconds(250);

// The checks before anything starts (options, configuration, token, identity); the first failure
// is the run's end reason.
std::expected<void, std::string> prepare(RunState& run, AgentLaunch& launch) {
  auto options = parse_agent_options(launch.arguments);
  if (!options) return std::unexpected(std::move(options.error()));
  run.options = std::move(*options);
  auto config = read_device_config(run.options.config_path);
  if (!config) return std::unexpected(std::move(config.error()));
  run.config = std::move(*config);
  if (auto probe = check_probe_options(run.options, run.config); !probe) return probe;
  auto token = make_device_token(std::move(launch.device_token));
  if (!token) return std::unexpected(std::move(token.error()));
  run.token = std::make_shared<const device_link::SecretToken>(std::move(*token));
  auto session_id = link::new_random_id();
  if (!session_id) return std::unexpected(std::move(session_id.error()));
  auto clock_id = link::new_random_id();
  if (!clock_id) return std::unexpected(std::move(clock_id.error()));
  run.identity = {run.config.tenant_id, run.config.device_id, std::move(*session_id),
                  std::move(*clock_id)};
  if (!run.identity.validate()) return std::unexpected(std::string("invalid_identity"));
  if (!run.probe()) {
    run.profile_dir = app_support_subdir(run.identity.device_id);
    if (run.profile_dir) device_link::install_panic_hook(*run.profile_dir);
  }
  run.hello = protocol::Hello::for_session(run.identity, run.options.start);
  return {};
}

// The connector host, when the data folder (and the key store beside it) can be had.
void start_connector_host(RunState& run) {
  auto data = app_support_dir();
  auto keys = platform::folders::key_store();
  if (!data || !keys) return;
  auto created = connectors::ConnectorManager::create(
      run.runtime, *data / "plugins", *data / "connectors-status.json",
      network::subscribe_network_changes(&run.network_watch),
      std::make_unique<platform::keychain::FileKeychain>(*keys));
  RunWorkers& w = *run.workers;
  w.connectors = created.manager;
  w.tool_list.emplace(std::move(created.tool_list));
  connectors::spawn_connector_manager(std::move(created.manager));
}

// The capture's start blocks until its thread has started; it runs on the blocking pool.
asio::awaitable<std::optional<std::expected<Pixels, std::string>>> start_capture(
    async::Runtime& runtime, ui::capture_common::CapturePacing pacing) {
  auto job = runtime.spawn_blocking([pacing] {
    return std::optional<std::expected<Pixels, std::string>>(Pixels::with_pacing(pacing));
  });
  auto started = co_await job.join();
  if (!started) co_return std::nullopt;
  co_return std::move(*started);
}

void start_relay_link(RunState& run) {
  relay::RelayLinkInputs in;
  in.endpoint = run.config.endpoint;
  in.allow_loopback_development = run.options.allow_loopback_development;
  in.token = run.token;
  in.hello = run.hello;
  in.controls = run.controls;
  auto [shutdown, shutdown_rx] = async::watch::channel(false);
  in.shutdown = std::move(shutdown_rx);
  in.network = network::subscribe_network_changes(&run.network_watch);
  in.frames = run.probe_stats->recent_frames;
  in.provider_host = std::string(relay::build_provider_host());
  auto task = run.runtime.spawn(relay::relay_link_task(run.runtime, std::move(in)));
  run.relay_link.emplace(std::move(shutdown), std::move(task));
}

// The ordered end of a run that served a link.
asio::awaitable<Reason> end_of_run(RunState& run, ServeEnd served) {
  RunWorkers& w = *run.workers;
  run.controls->request_stop();
  // Remote control tells its peers why they go; what is still running after that is cancelled.
  if (w.remote_control) {
    const auto ex = co_await asio::this_coro::executor;
    auto which = co_await async::select(w.remote_control->join(),
                                        async::sleep_for(ex, kRemoteControlEndLimit));
    if (which.index() != 0) {
      w.remote_control->abort();
      (void)co_await w.remote_control->join();
    }
  }
  // The input worker, when there is one, ends once its action channel is closed.
  w.actions.reset();
  w.collections->finish_all("device_disconnected");
  if (served.control.is_open())
    co_await link::close_channel(std::move(served.control), kClosingHandshakeLimit);
  run.controls->report_stop_reason(run.log_path);
  Reason reason = std::move(served.reason);
  if (run.probe()) {
    std::lock_guard lock(run.probe_stats->mutex);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - run.workers_started);
    print_output_line(probe_report(*run.probe_stats, static_cast<std::uint64_t>(elapsed.count()),
                                   reason.has_value()));
    if (run.probe_stats->acknowledged_frames == 0) reason = "probe_no_acknowledged_frames";
  }
  co_return reason;
}

}  // namespace

asio::awaitable<Reason> run_agent(async::Runtime& runtime, AgentLaunch launch) {
  auto state = std::make_unique<RunState>(runtime);
  RunState& run = *state;
  if (auto prepared = prepare(run, launch); !prepared) co_return std::move(prepared.error());

  run.controls = AgentControls::create();
  run.log_path = error_log_path(!run.probe(), run.identity.device_id);
  if (!run.probe()) hotkeys::spawn_hotkey_worker(run.controls, run.profile_dir);
  install_signal_handlers(runtime, run.controls, run.probe(), run.log_path);
  (void)start_console_control_loop(run.controls);
  run.network_watch = network::start_network_watch(runtime, !run.probe());

  std::optional<link::AttachedLink> first;
  std::uint32_t first_attempt = 0;  // the back-off attempt the first link was had at
  if (run.probe()) {
    link::AttachInputs inputs;
    inputs.endpoint = run.config.endpoint;
    inputs.allow_loopback_development = run.options.allow_loopback_development;
    inputs.token = run.token;
    inputs.hello = run.hello;
    auto attached = co_await link::attach_link(runtime, std::move(inputs));
    if (!attached) co_return std::move(attached.error());
    first = std::move(*attached);
  } else {
    auto outcome = co_await attach_with_retries(run, /*resume=*/false);
    if (outcome.stopped) {
      run.controls->report_stop_reason(run.log_path);
      co_return Reason{};
    }
    if (!outcome.link) co_return std::move(outcome.failure);
    if (run.waiting->load()) print_status_line("device-agent reached the service");
    first = std::move(*outcome.link);
    first_attempt = outcome.attempt;
  }
  run.resume_fence = first->welcome.fence;

  run.workers = std::make_unique<RunWorkers>();
  RunWorkers& w = *run.workers;
  if (first->welcome.apps && !run.probe()) start_connector_host(run);
  w.demand = capture::CaptureDemand::create(w.pacing);
  auto pixels = co_await start_capture(runtime, w.pacing);
  if (!pixels || !*pixels) {
    if (auto why = platform::display::missing_display_reason())
      print_status_line("device-agent capture: " + *why);
    co_return Reason("capture_initialization_failed");
  }
  {
    std::lock_guard lock(w.records->feed_mutex);
    w.records->feed = (*pixels)->feed();
  }
  auto [status, captures] = async::watch::channel(capture::LatestCaptureState{});
  w.captures.emplace(std::move(captures));
  w.capture_worker.emplace(capture::CaptureWorkerInputs{run.identity, std::move(**pixels),
                                                        run.controls, w.records, std::move(status),
                                                        w.pacing, run.clock_failure});
  auto [actions, actions_for_input] = async::unbounded_channel<QueuedAction>();
  w.actions.emplace(std::move(actions));
  if (run.probe()) {
    w.actions_for_input.emplace(std::move(actions_for_input));
  } else {
    w.input_worker.emplace(input::InputWorkerInputs{
        std::move(actions_for_input), run.identity, first->welcome.fence, run.controls, w.records,
        w.collections, w.worker_results.sender, *w.captures, w.pacing, run.input_failure});
  }
  w.relay_supported.sender.send_replace(first->welcome.remote_relay_supported.value_or(false));
  w.remote_control = remote::start_remote_control(
      !run.probe(), {.runtime = &runtime,
                     .device_id = run.identity.device_id,
                     .endpoint = run.config.endpoint,
                     .token = run.token,
                     .allow_loopback_development = run.options.allow_loopback_development,
                     .controls = run.controls,
                     .demand = *w.demand,
                     .network = network::subscribe_network_changes(&run.network_watch),
                     .frames = *w.captures,
                     .projections = w.projection.subscribe(),
                     .control = w.remote_messages.sender,
                     .relay_supported = w.relay_supported.subscribe(),
                     .reconnect_requests = std::move(w.reconnect_requests.receiver)});

  // The relay link, once for the run and not in a transport probe; it ends when the run does.
  if (!run.probe()) start_relay_link(run);

  print_status_line("device-agent connected; local commands: pause, resume, stop");
  run.workers_started = std::chrono::steady_clock::now();
  if (run.probe())
    run.probe_deadline = run.workers_started + std::chrono::seconds(run.options.probe_seconds);
  auto served = co_await serve_links(run, std::move(*first), first_attempt);
  co_return co_await end_of_run(run, std::move(served));
}

}  // namespace kesu::device_agent
