// The dispatch of the service's control messages inside the serving loop: each message becomes
// work for a worker, a change of shared state, or an immediate reply. It never waits for a
// worker: input, temporal reads and app calls are handed over and answered later through the
// result channels.
//
//   auto outcome = dispatch_control_message(run, link, std::move(message));
//   if (outcome.end) return end_serving(*outcome.end);   // "probe_rejected_action", ...
//   if (outcome.reply) send(*outcome.reply);
#pragma once

#include <optional>
#include <string>

#include "device-agent/run/run_state.h"
#include "device-link/protocol/welcome.h"

namespace kesu::device_agent {

struct DispatchOutcome {
  std::optional<protocol::ControlClientMessage> reply;
  std::optional<std::string> end;  // "probe_rejected_action" or "input_worker_closed"
};

// The run's workers must exist (the first link is attached).
[[nodiscard]] DispatchOutcome dispatch_control_message(RunState& run, LinkState& link,
                                                       protocol::ControlServerMessage message);

}  // namespace kesu::device_agent
