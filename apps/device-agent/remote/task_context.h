// What every pairing, reconnect and session task of remote control receives from the supervisor:
// the folders and the device's identity, the service endpoint and token, the agent's control
// block and capture demand, the shared status record, the watches the run loop publishes into
// (network generation, newest capture, newest projection snapshot) and the control link's
// outgoing queue, plus the single-value reason channels through which the supervisor ends
// sessions.
//
//   RemoteTaskContext context{.runtime = &rt, .profile_dir = profile, ..., .control = tx};
//   auto [group_tx, group_rx] = reason_channel();        // one for all remote tasks
//   (void)group_tx.send_replace("remote_disabled");       // every session ends with it
//
// A reason channel holds an optional reason text; a later value replaces one not read yet, and
// a sender that goes away counts as a change.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "base/async/watch.h"
#include "device-agent/capture/capture_demand.h"
#include "device-agent/capture/capture_state.h"
#include "device-agent/remote/status.h"
#include "device-agent/run/controls.h"
#include "device-link/device_link.h"
#include "device-link/protocol/control_client.h"
#include "device-link/protocol/temporal.h"
#include "net/network_watch.h"
#include "platform/keychain.h"

namespace kesu::device_agent::remote {

using ReasonSender = base::async::watch::Sender<std::optional<std::string>>;
using ReasonReceiver = base::async::watch::Receiver<std::optional<std::string>>;

// A reason channel holding no reason.
[[nodiscard]] inline std::pair<ReasonSender, ReasonReceiver> reason_channel() {
  return base::async::watch::channel<std::optional<std::string>>(std::nullopt);
}

struct RemoteTaskContext {
  base::async::Runtime* runtime = nullptr;
  fs::path profile_dir;
  fs::path plugins_dir;
  std::string device_id;
  std::string endpoint;  // the configuration's service endpoint
  std::shared_ptr<const device_link::SecretToken> token;
  bool allow_loopback_development = false;
  std::shared_ptr<AgentControls> controls;
  capture::CaptureDemand demand;
  std::shared_ptr<RemoteStatusState> status;
  network::NetworkGeneration network;
  base::async::watch::Receiver<capture::LatestCaptureState> frames;
  base::async::watch::Receiver<std::optional<protocol::RemoteProjectionSnapshot>> projections;
  base::async::Sender<protocol::ControlClientMessage> control;
  // Holds the remote-control key that seals the configuration and the pair ticket.
  std::shared_ptr<platform::keychain::Keychain> keychain;
};

}  // namespace kesu::device_agent::remote
