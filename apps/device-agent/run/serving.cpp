#include "device-agent/run/serving.h"

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "base/async/optional_branch.h"
#include "base/async/select.h"
#include "device-agent/frames/frame_worker.h"
#include "device-agent/link/end_reasons.h"
#include "device-agent/run/device_error_log.h"
#include "device-agent/run/dispatch.h"
#include "device-agent/run/status_lines.h"
#include "device-link/panic.h"
#include "device-link/relay.h"

namespace kesu::device_agent {
namespace {

namespace async = base::async;
using Clock = std::chrono::steady_clock;
using Client = protocol::ControlClientMessage;
using AttemptResult = std::optional<std::expected<link::AttachedLink, std::string>>;

constexpr auto kKeepAliveInterval = std::chrono::seconds(10);
constexpr auto kSilenceLimit = std::chrono::seconds(30);
constexpr auto kNetworkCheckLimit = std::chrono::seconds(4);
constexpr std::uint64_t kBackoffBaseMs = 500;
constexpr std::uint64_t kBackoffMaxMs = 8000;

std::chrono::nanoseconds attach_backoff(std::uint32_t attempt) {
  namespace relay = device_link::relay;
  const auto delay =
      relay::backoff_with_jitter(relay::Duration::from_millis(kBackoffBaseMs),
                                 relay::Duration::from_millis(kBackoffMaxMs), attempt);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(delay.as_nanos()));
}

std::uint32_t next_attempt(std::uint32_t attempt) {
  return attempt == UINT32_MAX ? attempt : attempt + 1;
}

// One attempt, as a task of its own so that a network change or a stop can abandon it.
asio::awaitable<AttemptResult> attach_attempt(async::Runtime& runtime,
                                              std::optional<std::filesystem::path> log,
                                              std::shared_ptr<std::atomic<bool>> waiting,
                                              link::AttachInputs inputs, bool report_waiting) {
  if (report_waiting) {
    co_return co_await link::attach_link_reporting_wait(runtime, std::move(log), std::move(waiting),
                                                        std::move(inputs));
  }
  co_return co_await link::attach_link(runtime, std::move(inputs));
}

link::AttachInputs attach_inputs(const RunState& run, bool resume) {
  link::AttachInputs inputs;
  inputs.endpoint = run.config.endpoint;
  inputs.allow_loopback_development = run.options.allow_loopback_development;
  inputs.token = run.token;
  inputs.hello = run.hello;
  if (resume) {
    inputs.hello.resume = protocol::HelloResume{run.resume_fence};
    inputs.expected_fence = run.resume_fence;
  }
  return inputs;
}

bool paused_now(const AgentControls& controls) {
  return controls.local_paused->load() || controls.remote_paused->load();
}

// A served link's frame worker, aborted when the handle goes (however serving ends).
class FrameWorkerTask {
 public:
  explicit FrameWorkerTask(async::Task<std::optional<std::string>> task) : task_(std::move(task)) {}
  FrameWorkerTask(FrameWorkerTask&& other) noexcept : task_(std::exchange(other.task_, {})) {}
  FrameWorkerTask& operator=(FrameWorkerTask&&) = delete;
  ~FrameWorkerTask() { task_.abort(); }
  [[nodiscard]] async::Task<std::optional<std::string>>& task() { return task_; }

 private:
  async::Task<std::optional<std::string>> task_;
};

// How serving one link ended, with its frame worker still there for the end of serving.
struct LinkEnd {
  ServeEnd served;
  std::optional<FrameWorkerTask> frames;
};

// The lanes of a link whose Welcome offers at least one, opened with the link's own Hello.
std::shared_ptr<const frames::LaneSettings> lane_settings(const RunState& run,
                                                          const link::AttachedLink& attached,
                                                          bool resumed) {
  const auto count = attached.welcome.frame_lanes.value_or(0);
  if (count == 0) return nullptr;
  auto settings = std::make_shared<frames::LaneSettings>();
  settings->endpoint = run.config.endpoint;
  settings->allow_loopback_development = run.options.allow_loopback_development;
  settings->token = run.token;
  settings->hello = attach_inputs(run, resumed).hello;
  settings->fence = attached.welcome.fence;
  settings->lane_count = count;
  return settings;
}

asio::awaitable<LinkEnd> serve_link(RunState& run, link::AttachedLink attached, bool resumed) {
  auto ex = co_await asio::this_coro::executor;
  RunWorkers& w = *run.workers;
  AgentControls& controls = *run.controls;
  const bool frames_held = attached.welcome.frames_held.value_or(false);
  LinkState link(frames_held);
  w.relay_supported.sender.send_replace(attached.welcome.remote_relay_supported.value_or(false));
  w.demand->set_frames_held(frames_held);
  if (w.tool_list) w.tool_list->mark_changed();

  frames::FrameWorkerInputs frame_inputs{
      .channel = std::move(attached.frames),
      .identity = run.identity,
      .captures = *w.captures,
      .frames_held = link.frames_held.subscribe(),
      .frame_pace = w.pace.subscribe(),
      .temporal = std::move(link.temporal.receiver),
      .stop = controls.stop_requested,
      .stats = run.probe_stats,
      .demand = w.demand,
      .network = network::subscribe_network_changes(&run.network_watch),
      .lanes = lane_settings(run, attached, resumed),
      .rgb_frames = attached.welcome.rgb_frames.value_or(false),
  };
  LinkEnd out;
  out.frames.emplace(run.runtime.spawn(frames::frame_worker(run.runtime, std::move(frame_inputs))));
  auto& frame_task = out.frames->task();
  out.served.control = std::move(attached.control);
  link::DeviceChannel& control = out.served.control;
  auto end = [&](std::optional<std::string> reason) {
    out.served.reason = std::move(reason);
    return std::move(out);
  };

  bool sent_paused = paused_now(controls);
  Client first_report{Client::Paused{sent_paused}};
  if (auto sent = co_await link::send_control_message(control, std::move(first_report)); !sent)
    co_return end("control_disconnected");

  auto last_received = Clock::now();
  auto next_keepalive = last_received + kKeepAliveInterval;
  std::optional<Clock::time_point> check_deadline;
  auto net = network::subscribe_network_changes(&run.network_watch);
  bool network_enabled = true;
  bool app_results_open = true;
  bool remote_messages_open = true;

  for (;;) {
    // Made before the pause state is read, so that a change in between still wakes this pass.
    auto pause_changed = controls.changed->notified();
    if (const bool paused = paused_now(controls); paused != sent_paused) {
      Client report{Client::Paused{paused}};
      if (auto sent = co_await link::send_control_message(control, std::move(report)); !sent)
        co_return end(std::move(sent.error()));
      sent_paused = paused;
    }

    auto network_change = async::maybe(
        network_enabled ? std::optional(network::wait_for_network_change(net)) : std::nullopt);
    auto tools = async::maybe(w.tool_list ? std::optional(w.tool_list->changed()) : std::nullopt);
    auto app_results = async::maybe(app_results_open ? std::optional(w.app_results.receiver.recv())
                                                     : std::nullopt);
    auto remote_messages = async::maybe(
        remote_messages_open ? std::optional(w.remote_messages.receiver.recv()) : std::nullopt);
    auto wait = async::select(network::sleep_until_optional(ex, run.probe_deadline),  // 0
                              controls.wait_until_true(),                             // 1
                              async::sleep_until(ex, last_received + kSilenceLimit),  // 2
                              network::sleep_until_optional(ex, check_deadline),      // 3
                              std::move(network_change),                              // 4
                              std::move(pause_changed),                               // 5
                              async::sleep_until(ex, next_keepalive),                 // 6
                              frame_task.join(),                                      // 7
                              w.worker_results.receiver.recv(),                       // 8
                              std::move(tools),                                       // 9
                              std::move(app_results),                                 // 10
                              std::move(remote_messages),                             // 11
                              control.next());                                        // 12
    auto which = co_await std::move(wait);

    std::optional<Client> to_send;
    switch (which.index()) {
      case 0:
        co_return end(std::nullopt);
      case 1:
        co_return end(run.stop_end_reason());
      case 2:
      case 3:
        co_return end("link_timeout");
      case 4: {
        if (!std::get<4>(which)) {
          network_enabled = false;
          break;
        }
        const auto limit = Clock::now() + kNetworkCheckLimit;
        check_deadline = check_deadline ? std::min(*check_deadline, limit) : limit;
        if (auto pinged = co_await link::send_link_ping(control, kNetworkCheckLimit); !pinged)
          co_return end(std::move(pinged.error()));
        break;
      }
      case 5:
        break;  // reported at the top of the next pass
      case 6: {
        if (Clock::now() - last_received >= kSilenceLimit) co_return end("link_timeout");
        next_keepalive = Clock::now() + kKeepAliveInterval;
        if (auto pinged = co_await link::send_link_ping(control, link::kSendLimit); !pinged)
          co_return end(std::move(pinged.error()));
        break;
      }
      case 7: {
        auto ended = std::move(std::get<7>(which));
        if (!ended) co_return end("frame_worker_failed");
        co_return end(std::move(*ended));
      }
      case 8: {
        auto message = std::move(std::get<8>(which));
        if (!message) co_return end("input_worker_closed");
        to_send = std::move(*message);
        break;
      }
      case 9:
        if (!std::get<9>(which)) {
          w.tool_list.reset();
          break;
        }
        to_send = Client{Client::AppTools{w.tool_list->borrow_and_update()}};
        break;
      case 10:
        if (auto message = std::move(std::get<10>(which))) {
          to_send = std::move(*message);
        } else {
          app_results_open = false;
        }
        break;
      case 11:
        if (auto message = std::move(std::get<11>(which))) {
          to_send = std::move(*message);
        } else {
          remote_messages_open = false;
        }
        break;
      case 12: {
        auto arrival = std::move(std::get<12>(which));
        using Kind = link::Incoming::Kind;
        if (!arrival || arrival->kind == Kind::ended)
          co_return end(std::string(link::kLinkDisconnected));
        if (arrival->kind == Kind::close) {
          log_link_close(run.identity.device_id, arrival->close);
          co_return end(std::string(link::link_end_reason(arrival->close)));
        }
        last_received = Clock::now();
        check_deadline.reset();
        if (arrival->kind == Kind::ping || arrival->kind == Kind::pong) break;  // Beast answered
        auto message = protocol::ControlServerMessage::deserialize(arrival->payload);
        if (!message) co_return end("invalid_protocol_message");
        auto outcome = dispatch_control_message(run, link, std::move(*message));
        if (outcome.end) co_return end(std::move(outcome.end));
        to_send = std::move(outcome.reply);
        break;
      }
    }
    if (to_send) {
      if (auto sent = co_await link::send_control_message(control, std::move(*to_send)); !sent)
        co_return end(std::move(sent.error()));
    }
  }
}

}  // namespace

asio::awaitable<AttachOutcome> attach_with_retries(RunState& run, bool resume,
                                                   std::optional<std::uint32_t> failed_attempt) {
  auto ex = co_await asio::this_coro::executor;
  auto net = network::subscribe_network_changes(&run.network_watch);
  bool network_enabled = true;
  std::uint32_t attempt = failed_attempt.value_or(0);
  // The back-off after a failed attempt: false when a stop request came first.
  auto back_off = [&]() -> asio::awaitable<bool> {
    auto network_change = async::maybe(
        network_enabled ? std::optional(network::wait_for_network_change(net)) : std::nullopt);
    auto wait = async::select(async::sleep_for(ex, attach_backoff(attempt)),
                              run.controls->wait_until_true(), std::move(network_change));
    auto which = co_await std::move(wait);
    if (which.index() == 1) co_return false;
    if (which.index() == 0) {
      attempt = next_attempt(attempt);
    } else if (!std::get<2>(which)) {
      network_enabled = false;
      attempt = next_attempt(attempt);
    } else {
      attempt = 0;
    }
    co_return true;
  };
  if (failed_attempt && !co_await back_off()) co_return AttachOutcome{{}, {}, true, attempt};
  for (;;) {
    auto task = run.runtime.spawn(attach_attempt(run.runtime, run.log_path, run.waiting,
                                                 attach_inputs(run, resume), !resume));
    std::optional<std::expected<link::AttachedLink, std::string>> result;
    bool restart = false;
    while (!result && !restart) {
      auto network_change = async::maybe(
          network_enabled ? std::optional(network::wait_for_network_change(net)) : std::nullopt);
      auto wait =
          async::select(task.join(), run.controls->wait_until_true(), std::move(network_change));
      auto which = co_await std::move(wait);
      if (which.index() == 1) {
        task.abort();
        co_return AttachOutcome{std::nullopt, std::nullopt, true, attempt};
      }
      if (which.index() == 2) {
        if (!std::get<2>(which)) {
          network_enabled = false;  // the attempt goes on
        } else {
          task.abort();
          attempt = 0;
          restart = true;
        }
        continue;
      }
      auto joined = std::move(std::get<0>(which));
      // An attempt reports its failures as codes; an exception there is a fault of the agent.
      if (!joined || !*joined) device_link::panic();
      result = std::move(**joined);
    }
    if (restart) continue;
    if (*result) co_return AttachOutcome{std::move(**result), std::nullopt, false, attempt};
    if (!link::is_resumable_link_error(result->error()))
      co_return AttachOutcome{std::nullopt, std::move(result->error()), false, attempt};
    if (!co_await back_off()) co_return AttachOutcome{std::nullopt, std::nullopt, true, attempt};
  }
}

std::optional<std::uint32_t> failed_attempt_after(Clock::duration served, std::uint32_t attempt) {
  if (served >= kShortLinkLimit) return std::nullopt;
  return attempt;
}

asio::awaitable<ServeEnd> serve_links(RunState& run, link::AttachedLink first,
                                      std::uint32_t attempt) {
  AgentControls& controls = *run.controls;
  link::AttachedLink current = std::move(first);
  for (bool resumed = false;; resumed = true) {
    const auto serving_since = Clock::now();
    auto ended = co_await serve_link(run, std::move(current), resumed);
    ServeEnd& served = ended.served;
    if (!run.probe() && controls.local_stop->load() && !served.reason) {
      Client quit{Client::UserQuit{}};
      (void)co_await link::send_control_message(served.control, std::move(quit));
    }
    const bool link_lost = !run.probe() && served.reason &&
                           link::is_resumable_link_error(*served.reason) &&
                           !controls.stop_requested->load();
    if (!link_lost) {
      controls.request_stop();
      ended.frames.reset();
      co_return std::move(served);
    }

    print_status_line("device-agent link lost: " + *served.reason);
    ended.frames.reset();
    served.control.drop();
    controls.mark_link_lost();
    run.workers->collections->finish_all("device_link_lost");
    // A link that served only briefly (a service or middlebox that greets and drops) counts as
    // a failed attempt, so a re-attachment storm backs off like failed connects do.
    auto again = co_await attach_with_retries(
        run, /*resume=*/true, failed_attempt_after(Clock::now() - serving_since, attempt));
    if (again.stopped) co_return ServeEnd{run.stop_end_reason(), {}};
    if (!again.link) co_return ServeEnd{std::move(again.failure), {}};
    attempt = again.attempt;
    controls.mark_link_attached();
    print_status_line("device-agent link resumed");
    current = std::move(*again.link);
  }
}

}  // namespace kesu::device_agent
