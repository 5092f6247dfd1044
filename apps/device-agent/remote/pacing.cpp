#include "device-agent/remote/pacing.h"

#include <limits>
#include <string_view>

#include "device-agent/remote/status.h"

namespace kesu::device_agent::remote {

bool FramePacing::should_take(const Gate& gate, bool changed, PacingClock::time_point now) const {
  if (!gate.attached || gate.paused_local || gate.paused_remote || !gate.stream_wanted)
    return false;
  if (requested_) return true;
  const PacingClock::duration elapsed =
      last_sent_ ? now - *last_sent_ : PacingClock::duration(kUnchangedFrameSpacing);
  return elapsed >= (changed ? PacingClock::duration(kFrameTick)
                             : PacingClock::duration(kUnchangedFrameSpacing));
}

bool FramePacing::should_send(std::uint64_t revision) const {
  return requested_ || !last_sent_ || revision != last_revision_;
}

void FramePacing::sent(PacingClock::time_point now, std::uint64_t revision) {
  last_sent_ = now;
  last_revision_ = revision;
  requested_ = false;
}

bool projection_is_progress_only(
    const std::optional<device_link::protocol::RemoteProjectionSnapshot>& last,
    const std::optional<device_link::protocol::RemoteProjectionSnapshot>& next) {
  if (!last || !next) return false;
  if (last->turn_reasoning_characters_received == 0 ||
      next->turn_reasoning_characters_received == 0)
    return false;
  for (std::string_view end : {"closed", "failed", "stopped", "finished"})
    if (next->run_state == end) return false;
  return last->task_id == next->task_id && last->request_seq == next->request_seq &&
         last->run_state == next->run_state && last->request_stage == next->request_stage &&
         last->output_truncated == next->output_truncated &&
         last->retry_attempt == next->retry_attempt &&
         last->continuation_reason == next->continuation_reason &&
         last->resolving_physical_action == next->resolving_physical_action &&
         last->response == next->response &&
         last->public_response_revision == next->public_response_revision &&
         last->error == next->error;
}

void ProjectionPacing::start(PacingClock::time_point now, std::optional<Snapshot> current) {
  last_sent_at_ = now;
  last_sent_ = current;
  latest_ = std::move(current);
}

ProjectionPacing::Action ProjectionPacing::on_snapshot(std::optional<Snapshot> snapshot,
                                                       bool attached, PacingClock::time_point now) {
  latest_ = std::move(snapshot);
  if (!attached) {
    deadline_.reset();
    return Action::none;
  }
  if (!projection_is_progress_only(last_sent_, latest_) || !last_sent_at_ ||
      now - *last_sent_at_ >= kProgressProjectionSpacing) {
    deadline_.reset();
    return Action::send_now;
  }
  if (!deadline_) deadline_ = *last_sent_at_ + kProgressProjectionSpacing;
  return Action::none;
}

ProjectionPacing::Action ProjectionPacing::on_deadline(bool attached, PacingClock::time_point now) {
  if (!deadline_ || now < *deadline_ || !attached) return Action::none;
  deadline_.reset();
  return Action::send_now;
}

device_link::protocol::DesktopToRemote::Projection ProjectionPacing::next(
    bool paused_local, bool paused_remote, std::optional<std::string_view> state,
    std::optional<std::string_view> line) {
  if (revision_ != std::numeric_limits<std::uint64_t>::max()) ++revision_;
  built_from_ = latest_;
  return remote_status_texts(revision_, latest_ ? &*latest_ : nullptr, paused_local, paused_remote,
                             state, line);
}

void ProjectionPacing::sent(PacingClock::time_point now) {
  last_sent_at_ = now;
  last_sent_ = built_from_;
}

}  // namespace kesu::device_agent::remote
