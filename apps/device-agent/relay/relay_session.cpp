#include "device-agent/relay/relay_session.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "base/async/optional_branch.h"
#include "base/async/select.h"
#include "device-agent/relay/direct_request.h"
#include "device-agent/relay/relay_tunnel.h"
#include "net/deadline.h"

namespace kesu::device_agent::relay {

namespace async = base::async;
using Incoming = link::Incoming;

std::string_view session_end_code(SessionEnd end) {
  switch (end) {
    case SessionEnd::shutdown:
      return "shutdown";
    case SessionEnd::relay_timeout:
      return "relay_timeout";
    case SessionEnd::relay_disconnected:
      return "relay_disconnected";
    case SessionEnd::relay_message_invalid:
      return "relay_message_invalid";
    case SessionEnd::relay_frame_invalid:
      return "relay_frame_invalid";
  }
  return "relay_disconnected";
}

void apply_frames_keep(RelayFrameStore& store, const std::vector<std::uint64_t>& revisions) {
  std::lock_guard lock(store.mutex);
  store.pinned = std::set<std::uint64_t>(revisions.begin(), revisions.end());
  if (!store.pinned.empty()) {
    const std::uint64_t largest = *store.pinned.rbegin();
    std::erase_if(store.frames, [&](const device_link::frame::RetainedFrame& f) {
      const auto revision = f.metadata->identity.revision;
      if (revision >= largest || store.pinned.contains(revision)) return false;
      store.total_bytes -= f.rgba->size();
      return true;
    });
  }
  frames::trim_retained_frames_locked(store);
}

namespace {

// The tasks of one session. Whatever ends the session (an end code, the shutdown signal, the
// session itself being abandoned), every task it started is stopped: the ones in the tables and
// the ones a reused stream id pushed out of them.
struct SessionTasks {
  std::map<std::uint64_t, StreamInputSender> stream_inputs;
  std::map<std::uint64_t, async::Task<void>> tunnel_tasks;
  std::map<std::uint64_t, async::Task<void>> direct_tasks;
  std::vector<async::Task<void>> replaced;
  // Cancelled direct requests keep their stream input open until they have unwound: a closed
  // input would wake them to answer "template_incomplete", which a cancel must never bring (and
  // which, with the stream id reused, would land on the new request).
  std::vector<std::pair<async::Task<void>, StreamInputSender>> cancelled;

  SessionTasks() = default;
  SessionTasks(const SessionTasks&) = delete;
  SessionTasks& operator=(const SessionTasks&) = delete;
  ~SessionTasks() {
    for (auto& [id, task] : tunnel_tasks) task.abort();
    for (auto& [id, task] : direct_tasks) task.abort();
    for (auto& task : replaced) task.abort();
    for (auto& [task, input] : cancelled) task.abort();
  }

  void put(std::map<std::uint64_t, async::Task<void>>& table, std::uint64_t id,
           async::Task<void> task) {
    std::erase_if(table, [](const auto& entry) { return entry.second.is_finished(); });
    std::erase_if(replaced, [](const auto& t) { return t.is_finished(); });
    std::erase_if(cancelled, [](const auto& c) { return c.first.is_finished(); });
    auto [it, fresh] = table.try_emplace(id, std::move(task));
    if (!fresh) {
      replaced.push_back(std::move(it->second));
      it->second = std::move(task);
    }
  }

  void put_input(std::uint64_t id, StreamInputSender input) {
    stream_inputs.insert_or_assign(id, std::move(input));
  }

  void cancel_direct(std::uint64_t id) {
    auto input = stream_inputs.extract(id);
    auto it = direct_tasks.find(id);
    if (it == direct_tasks.end()) return;  // a finished request's input goes with it
    it->second.abort();
    if (!it->second.is_finished() && input) {
      cancelled.emplace_back(std::move(it->second), std::move(input.mapped()));
    }
    direct_tasks.erase(it);
  }
};

}  // namespace

asio::awaitable<SessionEnd> relay_loop(async::Runtime& runtime, link::DeviceChannel channel,
                                       async::watch::Receiver<bool>& shutdown,
                                       RelaySessionConfig config) {
  auto ex = co_await asio::this_coro::executor;
  SessionTasks tasks;
  auto [outbox_tx, outbox_rx] = async::channel<RelayMessage>(kOutboxCapacity);
  auto now = [] { return Clock::now(); };
  auto next_tick = now() + config.heartbeat_interval;
  auto last_received = now();
  std::optional<Clock::time_point> deadline;
  bool watch_network = true;
  constexpr auto kSendLimit = std::chrono::seconds(15);

  for (;;) {
    auto network_branch =
        async::maybe(watch_network ? std::optional(network::wait_for_network_change(config.network))
                                   : std::nullopt);
    auto race = async::select(shutdown.changed(), network::sleep_until_optional(ex, deadline),
                              std::move(network_branch), channel.next(),
                              async::sleep_until(ex, next_tick), outbox_rx.recv());
    auto which = co_await std::move(race);
    switch (which.index()) {
      case 0:
        co_return SessionEnd::shutdown;
      case 1:
        co_return SessionEnd::relay_timeout;
      case 2: {
        if (!std::get<2>(which)) {
          watch_network = false;
          break;
        }
        const auto check = now() + config.network_check_wait;
        if (!deadline || check < *deadline) deadline = check;
        auto sent = co_await proxy::within(proxy::deadline_after(config.network_check_wait),
                                           channel.ping({}));
        if (!sent || !*sent) co_return SessionEnd::relay_disconnected;
        break;
      }
      case 3: {
        auto arrival = std::move(std::get<3>(which));
        if (!arrival || arrival->kind == Incoming::Kind::close ||
            arrival->kind == Incoming::Kind::ended)
          co_return SessionEnd::relay_disconnected;
        last_received = now();
        deadline.reset();
        // Beast answers pings itself; pongs only count as something received.
        if (arrival->kind == Incoming::Kind::ping || arrival->kind == Incoming::Kind::pong) break;
        if (arrival->kind == Incoming::Kind::binary) {
          const auto& payload = arrival->payload;
          if (payload.size() < kStreamIdBytes || payload.size() > kMaxFrameBytes)
            co_return SessionEnd::relay_frame_invalid;
          const auto id = frame_stream_id(payload);
          auto input = tasks.stream_inputs.find(id);
          if (input == tasks.stream_inputs.end()) break;
          // The message's own buffer becomes the chunk: the data moves down in place.
          std::string data = std::move(arrival->payload);
          data.erase(0, kStreamIdBytes);
          if (input->second.push(std::move(data))) break;
          tasks.stream_inputs.erase(input);
          if (auto tunnel = tasks.tunnel_tasks.find(id); tunnel != tasks.tunnel_tasks.end()) {
            tunnel->second.abort();
            tasks.tunnel_tasks.erase(tunnel);
            protocol::RelayClientMessage closed{protocol::RelayClientMessage::Closed{id}};
            auto message = relay_text_message(closed);
            if (!co_await relay_send(channel, std::move(message), kSendLimit))
              co_return SessionEnd::relay_disconnected;
          }
          break;
        }
        auto decoded = protocol::RelayServerMessage::deserialize(arrival->payload);
        if (!decoded) co_return SessionEnd::relay_message_invalid;
        auto& kind = decoded->kind;
        if (auto* open = std::get_if<protocol::RelayServerMessage::Open>(&kind)) {
          auto [input_tx, input] = stream_input(kTunnelInputBudget);
          tasks.put_input(open->stream, std::move(input_tx));
          auto work =
              relay_tunnel_task(runtime, open->stream, config.provider_host, config.provider_port,
                                std::move(input), outbox_tx, TunnelLimits{});
          tasks.put(tasks.tunnel_tasks, open->stream, runtime.spawn(std::move(work)));
        } else if (auto* close = std::get_if<protocol::RelayServerMessage::Close>(&kind)) {
          tasks.stream_inputs.erase(close->stream);
        } else if (auto* direct = std::get_if<protocol::RelayServerMessage::DirectOpen>(&kind)) {
          const auto id = direct->stream;
          if (!config.direct) {
            // The Authorization value is wiped when the decoded message goes.
            protocol::RelayClientMessage refused{
                protocol::RelayClientMessage::DirectRefused{id, "direct_send_unavailable"}};
            auto message = relay_text_message(refused);
            if (!co_await relay_send(channel, std::move(message), kSendLimit))
              co_return SessionEnd::relay_disconnected;
            break;
          }
          auto [input_tx, input] = stream_input(kDirectInputBudget);
          tasks.put_input(id, std::move(input_tx));
          auto work = direct_request_task(runtime, std::move(*direct), std::move(input),
                                          config.direct, outbox_tx);
          tasks.put(tasks.direct_tasks, id, runtime.spawn(std::move(work)));
        } else if (auto* cancel = std::get_if<protocol::RelayServerMessage::DirectCancel>(&kind)) {
          // Aborted first, its input still open: the request ends without a word.
          tasks.cancel_direct(cancel->stream);
        } else if (auto* keep = std::get_if<protocol::RelayServerMessage::FramesKeep>(&kind)) {
          if (config.direct && config.direct->frames)
            apply_frames_keep(*config.direct->frames, keep->revisions);
        }
        break;
      }
      case 4: {
        const auto at = now();
        // A last received in the future counts as no silence at all.
        const auto silent = at > last_received ? at - last_received : Clock::duration::zero();
        if (silent >= config.silence_limit) co_return SessionEnd::relay_timeout;
        next_tick = at + config.heartbeat_interval;
        auto sent = co_await proxy::within(proxy::deadline_after(kSendLimit), channel.ping({}));
        if (!sent || !*sent) co_return SessionEnd::relay_disconnected;
        break;
      }
      case 5: {
        auto message = std::move(std::get<5>(which));
        if (!message) break;  // the loop holds a sender: never closed while it runs
        if (!co_await relay_send(channel, std::move(*message), kSendLimit))
          co_return SessionEnd::relay_disconnected;
        break;
      }
    }
  }
}

}  // namespace kesu::device_agent::relay
