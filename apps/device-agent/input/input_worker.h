// The input worker: the one thread on which the agent turns the service's action commands into
// synthetic input. It admits each command through the session's action gate, runs the input
// kernel behind the full and the reduced pre-flight and the input boundary (which marks input as
// entered and triggers the command's temporal capture), and hands one receipt per command back to
// the run loop as a `receipt` message.
//
//   InputWorker worker(InputWorkerInputs{std::move(actions_rx), identity, fence, controls, ...});
//   ...                          // ends once the action channel closes; the destructor joins
//
// When the kernel or the gate cannot be made, or the gate refuses a command or a receipt, the
// worker raises the run's input failure, requests the agent's stop and ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/async/channel.h"
#include "base/async/watch.h"
#include "device-agent/capture/capture_state.h"
#include "device-agent/capture/capture_worker.h"
#include "device-agent/run/controls.h"
#include "device-agent/run/temporal_collections.h"
#include "device-link/device_link.h"
#include "device-link/protocol/action_command.h"
#include "device-link/protocol/control_client.h"
#include "ui/capture/pacing.h"
#include "ui/input/kernel.h"

namespace kesu::device_agent {

// An action command handed to the input worker with the link epoch it was accepted under.
struct QueuedAction {
  std::uint64_t link_epoch = 0;
  device_link::protocol::ActionCommand command;
};

namespace input {

struct InputWorkerInputs {
  base::async::Receiver<QueuedAction> actions;
  device_link::SessionIdentity identity;
  std::uint64_t fence = 0;
  std::shared_ptr<AgentControls> controls;
  std::shared_ptr<capture::CaptureRecords> records;
  std::shared_ptr<TemporalCollections> collections;
  base::async::Sender<device_link::protocol::ControlClientMessage> results;
  base::async::watch::Receiver<capture::LatestCaptureState> captures;
  ui::capture_common::CapturePacing pacing;
  std::shared_ptr<std::atomic<bool>> input_failure;
};

// The monotonic deadline of a command that expires at `expires_100ns` on the capture clock, read
// `now_100ns` (none: the reading failed): none for 2^64 − 1 and for a deadline too far to
// represent; due now when the clock failed, read 0 or passed the expiry.
[[nodiscard]] ui::live_input::Deadline command_deadline(std::uint64_t expires_100ns,
                                                        std::optional<std::uint64_t> now_100ns,
                                                        ui::live_input::Clock::time_point now);

// The receipt code of a kernel failure: an input code it carries, else the texts accepted as
// codes, else "os_outcome_unknown" (input entered) or "input_rejected".
[[nodiscard]] std::string failure_code(const ui::live_input::Failure& failure, bool entered_input);

class InputWorker {
 public:
  explicit InputWorker(InputWorkerInputs inputs);
  InputWorker(const InputWorker&) = delete;
  InputWorker& operator=(const InputWorker&) = delete;
  ~InputWorker();

 private:
  std::thread thread_;
};

}  // namespace input
}  // namespace kesu::device_agent
