// The two pacing rules of a connected remote session: when a JPEG frame is taken and sent
// (FramePacing), and when a projection of the assistant's progress goes out at once or is held
// back (ProjectionPacing). Both are plain state driven by the session loop with the times it
// reads, so the rules run the same under a test clock.
//
//   // every 250 ms tick:
//   if (frames.should_take(gate, watch.has_changed().value_or(false), now)) {
//     auto sample = current_remote_frame(watch.borrow_and_update());
//     if (sample && frames.should_send(sample->revision)) { ...encode, send...
//       frames.sent(Clock::now(), sample->revision); }
//   }
//   // a new snapshot on the projection watch:
//   if (projections.on_snapshot(snapshot, attached, now) == ProjectionPacing::Action::send_now) {
//     send(projections.next(paused_local, paused_remote)); projections.sent(Clock::now());
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "device-link/protocol/remote_messages.h"
#include "device-link/protocol/temporal.h"

namespace kesu::device_agent::remote {

using namespace std::chrono_literals;
using PacingClock = std::chrono::steady_clock;

inline constexpr auto kFrameTick = 250ms;           // also the least spacing of changed frames
inline constexpr auto kUnchangedFrameSpacing = 1s;  // frames taken without a change signal
inline constexpr auto kProgressProjectionSpacing = 140ms;

class FramePacing {
 public:
  // What the session knows at a tick.
  struct Gate {
    bool attached = false;
    bool paused_local = false;
    bool paused_remote = false;
    bool stream_wanted = false;
  };

  // Whether to take the newest frame now: never while detached, paused or unwanted; a requested
  // frame at once; else one 250 ms after the last when the frame watch has an unseen value
  // (`changed`), and one a second after the last when it has none (or is closed).
  [[nodiscard]] bool should_take(const Gate& gate, bool changed, PacingClock::time_point now) const;
  // Whether a taken sample is encoded and sent: not when nothing was requested and it is the
  // revision last sent.
  [[nodiscard]] bool should_send(std::uint64_t revision) const;
  // The frame went out.
  void sent(PacingClock::time_point now, std::uint64_t revision);

  // The session's start, a resume, a stream command, a frame request, a reattach, the end of a
  // pause and a re-connection ask for a frame; it stays asked for until one is sent.
  void request() { requested_ = true; }
  [[nodiscard]] bool requested() const { return requested_; }

 private:
  bool requested_ = false;
  std::optional<PacingClock::time_point> last_sent_;
  std::uint64_t last_revision_ = 0;
};

// True when both snapshots exist, both count turn reasoning, the new one has not reached an end
// ("closed", "failed", "stopped", "finished"), and nothing but the epoch, the server sequence and
// the two reasoning counters differs: progress that may be held back.
[[nodiscard]] bool projection_is_progress_only(
    const std::optional<device_link::protocol::RemoteProjectionSnapshot>& last,
    const std::optional<device_link::protocol::RemoteProjectionSnapshot>& next);

class ProjectionPacing {
 public:
  using Snapshot = device_link::protocol::RemoteProjectionSnapshot;
  enum class Action : std::uint8_t { none, send_now };

  // Before the session's first projection: its time and the snapshot current then.
  void start(PacingClock::time_point now, std::optional<Snapshot> current);

  // The projection watch changed. The snapshot becomes the latest; detached, any held deadline
  // is dropped. A change that is more than progress, or progress 140 ms after the last
  // projection, goes out now; other progress waits for a deadline 140 ms after the last one.
  [[nodiscard]] Action on_snapshot(std::optional<Snapshot> snapshot, bool attached,
                                   PacingClock::time_point now);
  // The held deadline, if any.
  [[nodiscard]] std::optional<PacingClock::time_point> deadline() const { return deadline_; }
  // The deadline passed: send now when attached (the deadline is then dropped).
  [[nodiscard]] Action on_deadline(bool attached, PacingClock::time_point now);

  // The held deadline is dropped (the peer left, the pause changed).
  void drop_held() { deadline_.reset(); }

  // The next projection: the revision raised by one (saturating), built from the latest
  // snapshot, the pause flags and the caller's state word and line, if any; its snapshot is
  // what sent() records. The answers to a peer's commands are built here too but never
  // recorded as sent: they move neither the last projection time nor the last sent snapshot.
  [[nodiscard]] device_link::protocol::DesktopToRemote::Projection next(
      bool paused_local, bool paused_remote, std::optional<std::string_view> state = std::nullopt,
      std::optional<std::string_view> line = std::nullopt);
  // The projection from next() went out.
  void sent(PacingClock::time_point now);

  [[nodiscard]] const std::optional<Snapshot>& latest() const { return latest_; }
  [[nodiscard]] std::uint64_t revision() const { return revision_; }

 private:
  std::uint64_t revision_ = 0;
  std::optional<Snapshot> latest_;
  std::optional<Snapshot> last_sent_;
  std::optional<Snapshot> built_from_;
  std::optional<PacingClock::time_point> last_sent_at_;
  std::optional<PacingClock::time_point> deadline_;
};

}  // namespace kesu::device_agent::remote
