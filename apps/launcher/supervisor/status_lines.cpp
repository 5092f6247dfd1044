#include "launcher/supervisor/status_lines.h"

#include <algorithm>
#include <array>

#include "launcher/files/json_lines.h"
#include "launcher/files/time_stamp.h"
#include "launcher/supervisor/agent_lines.h"
#include "launcher/supervisor/device_refusal.h"
#include "launcher/supervisor/lifetime_log.h"
#include "launcher/supervisor/supervisor.h"

namespace kesu::launcher {
namespace {

constexpr std::string_view kConnectedLine =
    "device-agent connected; local commands: pause, resume, stop";
constexpr std::string_view kResumedLine = "device-agent link resumed";
constexpr std::string_view kStoppedPrefix = "device-agent stopped: ";
constexpr std::size_t kLongestReason = 80;

constexpr std::array<std::string_view, 61> kStopReasons = {
    "action_backpressure",
    "capture_closed",
    "capture_initialization_failed",
    "capture_revision_missing",
    "capture_source_changed",
    "capture_source_unavailable",
    "capture_stamp_missing",
    "capture_state_rejected",
    "capture_time_missing",
    "capture_unavailable",
    "channel_fence_mismatch",
    "config_too_large",
    "config_unreadable",
    "connect_failed",
    "connect_timeout",
    "client_update_required",
    "link_refused",
    "account_signed_in_elsewhere",
    "device_clock_unavailable",
    "device_token_missing",
    "encoder_failed",
    "entropy_unavailable",
    "frame_encode_failed",
    "frame_transport_limit",
    "frame_worker_failed",
    "frames_disconnected",
    "frames_heartbeat_timeout",
    "input_worker_closed",
    "invalid_capture",
    "invalid_capture_state_acknowledgement",
    "invalid_config",
    "invalid_device_token",
    "invalid_endpoint",
    "invalid_frame_acknowledgement",
    "invalid_identity",
    "invalid_probe_duration",
    "invalid_protocol_message",
    "invalid_session_welcome",
    "keyframe_rejected",
    "link_disconnected",
    "link_grace_expired",
    "link_resume_refused",
    "link_timeout",
    "missing_config_path",
    "missing_probe_duration",
    "native_sampling_frame_mismatch",
    "probe_duration_requires_probe_mode",
    "probe_no_acknowledged_frames",
    "probe_rejected_action",
    "probe_requires_loopback",
    "probe_stats_unavailable",
    "protocol_encode_failed",
    "release_not_available",
    "sck_stream_ended",
    "temporal_channel_closed",
    "temporal_frame_rejected",
    "temporal_state_poisoned",
    "tls_required",
    "unsupported_native_cursor_resource",
    "usage_config_path_and_optional_allow_loopback_development",
    "wgc_stream_ended",
};

}  // namespace

bool is_device_stop_reason(std::string_view reason) noexcept {
  return std::ranges::find(kStopReasons, reason) != kStopReasons.end();
}

AgentLine classify_agent_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line == kConnectedLine) return AgentConnected{};
  if (line == kResumedLine) return AgentResumed{};
  if (line.starts_with(kStoppedPrefix)) {
    const std::string_view reason = line.substr(kStoppedPrefix.size());
    if (reason.size() <= kLongestReason && is_device_stop_reason(reason)) {
      return AgentStopped{std::string(reason)};
    }
  }
  return IgnoredLine{};
}

void handle_agent_line(Supervisor& supervisor, pid_t pid, std::string_view line) {
  AgentLine parsed = classify_agent_line(line);
  if (std::holds_alternative<AgentConnected>(parsed) ||
      std::holds_alternative<AgentResumed>(parsed)) {
    supervisor.mark_connected(pid);
    record_lifetime_event(
        supervisor,
        std::holds_alternative<AgentConnected>(parsed) ? "device_connected" : "device_resumed", pid,
        nullptr);
    notify_device_changed(supervisor);
    return;
  }
  auto* stopped = std::get_if<AgentStopped>(&parsed);
  if (stopped == nullptr) return;
  const std::optional<std::string> refusal = supervisor.note_stop_reason(pid, stopped->reason);
  if (stopped->reason == "client_update_required") supervisor.note_update_required();
  Document entry = Document::object();
  entry["code"] = stopped->reason;
  entry["pid"] = std::int64_t{pid};
  entry["reason"] = refusal ? Document(*refusal) : nullptr;
  entry["utc"] = utc_now_rfc3339();
  (void)append_json_line(supervisor.paths().data_dir / kDeviceErrorLog, entry);
}

void agent_line_reader(Supervisor& supervisor, base::UniqueFd errors, pid_t pid) {
  AgentLineReader lines(errors.get(), kAgentLineLimit);
  while (auto line = lines.next()) handle_agent_line(supervisor, pid, *line);
}

}  // namespace kesu::launcher
