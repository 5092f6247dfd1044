#include "device-agent/run/dispatch.h"

#include <type_traits>

#include "device-agent/connectors/session.h"
#include "device-agent/frames/temporal_read.h"
#include "device-link/remote/remote_validators.h"

namespace kesu::device_agent {
namespace {

using Server = protocol::ControlServerMessage;
using Client = protocol::ControlClientMessage;

DispatchOutcome reply(Client::Kind kind) {
  return {Client{std::move(kind)}, std::nullopt};
}
DispatchOutcome nothing() {
  return {};
}
DispatchOutcome end(std::string code) {
  return {std::nullopt, std::move(code)};
}

DispatchOutcome temporal_prepare(RunWorkers& w, const protocol::TemporalRequest& request) {
  std::optional<std::string> failure;
  {
    auto& records = *w.records;
    std::lock_guard feed_lock(records.feed_mutex);
    if (records.feed) {
      failure = w.collections->prepare(*records.feed, request);
    } else {
      failure = "collection_rejected";
    }
  }
  if (failure) return reply(Client::TemporalFailed{request.request_id, std::move(*failure)});
  return reply(Client::TemporalPrepared{request.request_id});
}

// The job that sends the collection's samples to the frame worker, on the blocking pool.
void start_temporal_read(RunState& run, LinkState& link, std::string request_id,
                         TemporalCollections::Handle collection) {
  frames::TemporalReadInputs inputs{std::move(request_id),
                                    std::move(collection),
                                    run.identity,
                                    link.temporal.sender,
                                    run.workers->worker_results.sender,
                                    run.workers->collections};
  (void)run.runtime.spawn_blocking([inputs = std::move(inputs)]() mutable {
    frames::run_temporal_read(std::move(inputs));
    return true;
  });
}

}  // namespace

DispatchOutcome dispatch_control_message(RunState& run, LinkState& link, Server message) {
  RunWorkers& w = *run.workers;
  return std::visit(
      [&]<class M>(M& m) -> DispatchOutcome {
        if constexpr (std::is_same_v<M, Server::Action>) {
          if (run.probe()) return end("probe_rejected_action");
          QueuedAction queued{run.controls->link_epoch->load(), std::move(m.command)};
          if (!w.actions || !w.actions->send(std::move(queued))) return end("input_worker_closed");
          return nothing();
        } else if constexpr (std::is_same_v<M, Server::TemporalPrepare>) {
          return temporal_prepare(w, m.request);
        } else if constexpr (std::is_same_v<M, Server::TemporalTrigger>) {
          if (TemporalCollections::fire_trigger(w.collections->lookup(m.request_id)))
            return reply(Client::TemporalTriggered{m.request_id});
          return reply(Client::TemporalFailed{m.request_id, "trigger_failed"});
        } else if constexpr (std::is_same_v<M, Server::TemporalRead>) {
          auto claimed = w.collections->claim(m.request_id);
          if (!claimed) return reply(Client::TemporalFailed{m.request_id, "collection_missing"});
          start_temporal_read(run, link, m.request_id, std::move(*claimed));
          return nothing();
        } else if constexpr (std::is_same_v<M, Server::TemporalCancel>) {
          if (auto handle = w.collections->remove(m.request_id)) handle->finish("remote_cancelled");
          return reply(Client::TemporalCancelled{m.request_id});
        } else if constexpr (std::is_same_v<M, Server::Pause>) {
          run.controls->set_pause_request(false, true);
          return reply(Client::Paused{true});
        } else if constexpr (std::is_same_v<M, Server::Resume>) {
          run.controls->set_pause_request(false, false);
          return reply(Client::Paused{run.controls->local_paused->load()});
        } else if constexpr (std::is_same_v<M, Server::FramesHold> ||
                             std::is_same_v<M, Server::FramesRelease>) {
          const bool held = std::is_same_v<M, Server::FramesHold>;
          link.frames_held.sender.send_replace(held);
          w.demand->set_frames_held(held);
          return nothing();
        } else if constexpr (std::is_same_v<M, Server::FramesPace>) {
          const bool enabled = m.min_interval_ms && *m.min_interval_ms != 0;
          w.pace.sender.send_replace(enabled ? m.min_interval_ms : std::nullopt);
          w.demand->set_pace(enabled, m.min_interval_ms.value_or(0));
          return nothing();
        } else if constexpr (std::is_same_v<M, Server::Ping>) {
          return reply(Client::Pong{});
        } else if constexpr (std::is_same_v<M, Server::AppCall>) {
          if (!w.connectors) {
            return reply(Client::AppResult{
                connectors::app_call_error_result(m.call.call_id, "no_application_connected")});
          }
          // Answered through app_results once the call is done; nothing waits for it here.
          (void)run.runtime.spawn(
              connectors::connector_session(std::move(m.call), w.connectors, w.app_results.sender));
          return nothing();
        } else if constexpr (std::is_same_v<M, Server::RemoteProjection>) {
          if (m.projection.validate()) w.projection.sender.send_replace(std::move(m.projection));
          return nothing();
        } else {
          static_assert(std::is_same_v<M, Server::RemoteReconnectRequested>);
          if (device_link::validate_remote_reconnect_request(m.session_id, m.peer_id,
                                                             m.reconnect_nonce))
            (void)w.reconnect_requests.sender.try_send(
                remote::RemoteReconnectRequest{m.session_id, m.peer_id, m.reconnect_nonce});
          return nothing();
        }
      },
      message.kind);
}

}  // namespace kesu::device_agent
