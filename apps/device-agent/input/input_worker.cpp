#include "device-agent/input/input_worker.h"

#include <algorithm>
#include <limits>

#include "base/thread_name.h"
#include "device-agent/input/preflight.h"
#include "device-agent/run/status_lines.h"
#include "device-link/action_gate.h"
#include "platform/capture_clock.h"

namespace kesu::device_agent::input {
namespace {

namespace li = ui::live_input;
namespace gate = device_link::action;
using device_link::protocol::ControlClientMessage;

constexpr std::string_view kAcceptedCodes[] = {"input:blocked_by_client_window"};

std::optional<std::uint64_t> clock_now() {
  auto now = platform::capture_clock::now_100ns();
  if (!now) return std::nullopt;
  return *now;
}

std::optional<std::string> source_key_copy(capture::CaptureRecords& records) {
  std::lock_guard lock(records.source_key_mutex);
  if (!records.source_key || records.source_key->empty()) return std::nullopt;
  return records.source_key;
}

class Worker {
 public:
  explicit Worker(InputWorkerInputs in)
      : in_(std::move(in)),
        ctx_{in_.identity, in_.controls, in_.records, in_.captures, in_.pacing} {}

  void run() {
    auto kernel = li::Kernel::create();
    if (!kernel) return give_up();
    auto created = gate::ActionGate::create(in_.identity, in_.fence);
    if (!created) return give_up();
    gate::ActionGate& g = *created;
    for (;;) {
      auto next = in_.actions.blocking_recv();
      if (!next) return;
      auto receipt = handle(*kernel, g, *next);
      if (!receipt) return give_up();
      ControlClientMessage message{ControlClientMessage::Receipt{std::move(*receipt)}};
      if (!in_.results.blocking_send(std::move(message))) return;
    }
  }

 private:
  void give_up() {
    in_.input_failure->store(true);
    in_.controls->request_stop();
  }

  // The receipt to send, or none when the gate refused (the worker then ends).
  std::optional<gate::ActionReceipt> handle(li::Kernel& kernel, gate::ActionGate& g,
                                            QueuedAction& queued) {
    const auto& controls = *in_.controls;
    const std::uint64_t epoch = controls.link_epoch->load();
    g.set_link_lost(epoch != queued.link_epoch || (epoch & 1) != 0);
    g.set_locally_paused(controls.local_paused->load() || controls.remote_paused->load() ||
                         controls.stop_requested->load());
    const auto& c = queued.command;
    const auto now = clock_now();
    auto begun = g.begin_at(c, now.has_value(), now.value_or(0));
    if (std::holds_alternative<gate::Refused>(begun)) return std::nullopt;
    if (auto* q = std::get_if<gate::ActionReceipt>(&begun)) return answer_without_execution(g, *q);
    return execute(kernel, g, queued);
  }

  gate::ActionReceipt answer_without_execution(gate::ActionGate& g, gate::ActionReceipt q) {
    if (q.outcome != gate::ActionOutcome::Rejected || q.completed_100ns) return q;
    auto source = source_key_copy(*in_.records);
    auto stamped = g.stamp_rejection(q.command_id, std::move(source), clock_now());
    return stamped ? std::move(*stamped) : q;
  }

  std::optional<gate::ActionReceipt> execute(li::Kernel& kernel, gate::ActionGate& g,
                                             QueuedAction& queued) {
    const auto& c = queued.command;
    auto pending = g.pending_receipt(c.command_id);
    if (!pending) return std::nullopt;
    gate::ActionReceipt r = std::move(*pending);
    std::optional<std::string> rejection;
    bool trigger_failed = false;
    std::optional<li::Failure> failure;
    bool succeeded = false;

    std::optional<TemporalCollections::Handle> temporal;
    bool missing = false;
    if (c.temporal_request_id) {
      temporal = in_.collections->lookup(*c.temporal_request_id);
      missing = !temporal;
    }
    if (missing) {
      r.outcome = gate::ActionOutcome::Rejected;
      r.code = "temporal_collection_missing";
    } else {
      const auto deadline = command_deadline(c.expires_at_100ns, clock_now(), li::Clock::now());
      auto reject = [&](std::optional<std::string> code) -> li::Outcome {
        if (!code) return {};
        if (!rejection) rejection = *code;
        return std::unexpected(li::Failure::message(std::move(*code)));
      };
      li::Preflight once = [&] { return reject(preflight_action(ctx_, queued.link_epoch, c)); };
      li::Preflight each = [&] {
        return reject(preflight_action_step(ctx_, queued.link_epoch, c));
      };
      auto boundary = [&] {
        r.entered_input = true;
        r.begun_100ns = clock_now();
        if (temporal) trigger_failed = !TemporalCollections::fire_trigger(temporal);
      };
      auto result = kernel.execute_guarded_with_preflight_and_deadline(
          c.action, *in_.controls->input_paused, std::move(once), std::move(each), boundary,
          deadline);
      if (result) {
        succeeded = true;
      } else {
        failure = std::move(result.error());
      }
      r.outcome = succeeded         ? gate::ActionOutcome::Executed
                  : r.entered_input ? gate::ActionOutcome::Unknown
                                    : gate::ActionOutcome::Rejected;
      if (rejection) {
        r.code = *rejection;
      } else if (trigger_failed) {
        r.code = "temporal_trigger_failed";
      } else if (succeeded) {
        r.code = "os_call_completed";
      } else {
        r.code = failure_code(*failure, r.entered_input);
        print_status_line("device-agent action failed: code=" + r.code +
                          " entered_input=" + (r.entered_input ? "true" : "false") +
                          " requested=" + requested_point_text(c.action));
      }
    }
    r.completed_100ns = clock_now();
    r.source_id = source_key_copy(*in_.records);
    if (!r.completed_100ns) r.completed_100ns = clock_now();
    if (!r.source_id) r.source_id = source_key_copy(*in_.records);
    auto finished = g.finish(std::move(r));
    if (!finished) return std::nullopt;
    return std::move(*finished);
  }

  InputWorkerInputs in_;
  PreflightContext ctx_;
};

}  // namespace

li::Deadline command_deadline(std::uint64_t expires_100ns, std::optional<std::uint64_t> now_100ns,
                              li::Clock::time_point now) {
  if (expires_100ns == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  if (!now_100ns || *now_100ns == 0 || *now_100ns >= expires_100ns) return now;
  const std::uint64_t diff = expires_100ns - *now_100ns;
  const std::uint64_t seconds = diff / 10'000'000;
  const std::uint64_t nanos = (diff % 10'000'000) * 100;
  // A deadline beyond what the monotonic clock can hold is no deadline.
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(li::Clock::time_point::max() - now);
  if (seconds >= static_cast<std::uint64_t>(room.count())) return std::nullopt;
  return now + std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos);
}

std::string failure_code(const li::Failure& failure, bool entered_input) {
  if (const auto* f = failure.input()) return std::string(f->text());
  const std::string text = failure.text();
  if (std::ranges::find(li::kInputFailureTexts, text) != li::kInputFailureTexts.end() ||
      std::ranges::find(kAcceptedCodes, text) != std::end(kAcceptedCodes))
    return text;
  return entered_input ? "os_outcome_unknown" : "input_rejected";
}

InputWorker::InputWorker(InputWorkerInputs inputs) {
  thread_ = std::thread([in = std::move(inputs)]() mutable {
    base::set_current_thread_name("device-input-worker");
    Worker(std::move(in)).run();
  });
}

InputWorker::~InputWorker() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace kesu::device_agent::input
