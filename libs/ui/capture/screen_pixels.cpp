#include "ui/capture/screen_pixels.h"

#include <fmt/format.h>

#include <system_error>
#include <variant>

#include "base/async/channel.h"
#include "base/thread_name.h"
#include "platform/display.h"
#include "ui/capture/readback.h"
#include "ui/capture/stream_session.h"
#include "ui/capture/topology.h"

namespace kesu::ui {

namespace capture_common {

bool LatestHandoff::publish(capture_types::CurrentPrimaryScreenCapture capture,
                            std::uint64_t frame) {
  std::optional<Taken> dropped;  // released after the lock
  {
    std::lock_guard lock(mutex_);
    if (end_error_) return false;
    dropped = std::exchange(slot_, Taken{std::move(capture), frame});
    cv_.notify_all();
  }
  return true;
}

void LatestHandoff::end_with(std::string text) {
  std::optional<Taken> dropped;
  {
    std::lock_guard lock(mutex_);
    if (!end_error_) end_error_ = std::move(text);
    dropped = std::exchange(slot_, std::nullopt);
    cv_.notify_all();
  }
}

std::optional<std::expected<LatestHandoff::Taken, std::string>> LatestHandoff::take(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (end_error_) return std::unexpected(*end_error_);
    if (slot_) return *std::exchange(slot_, std::nullopt);
    if (std::exchange(interrupted_, false)) return std::nullopt;
    if (!deadline) {
      cv_.wait(lock);
    } else if (cv_.wait_until(lock, *deadline) == std::cv_status::timeout && !end_error_ &&
               !slot_) {
      return std::nullopt;
    }
  }
}

void LatestHandoff::interrupt() {
  std::lock_guard lock(mutex_);
  interrupted_ = true;
  cv_.notify_all();
}

}  // namespace capture_common

namespace wgc_frame_source {

namespace {

using namespace std::chrono_literals;
using capture_common::CapturePacing;
using capture_common::CurrentFrameMailbox;
using capture_common::LatestHandoff;
using capture_types::CurrentPrimaryScreenCapture;
using Clock = std::chrono::steady_clock;

constexpr auto kLongestWait = 2s;  // topology checks run at least this often
constexpr auto kSamplingInterval = 33ms;
constexpr std::uint64_t kLongestIntervalMs = 1000;

// The main loop of the capture thread: the pacing rule, takes from the mailbox, readback and
// publication, rebuilds with back-off.
class CaptureLoop {
 public:
  CaptureLoop(CurrentPrimaryScreenCaptureSource& source,
              std::shared_ptr<CurrentFrameMailbox> mailbox, LatestHandoff& handoff,
              const CapturePacing& pacing, const temporal::TemporalCaptureFeed& feed)
      : source_(source),
        mailbox_(std::move(mailbox)),
        handoff_(handoff),
        pacing_(pacing),
        feed_(feed) {}

  // Runs until the mailbox closes or the handoff refuses (none), or an error ends it (its text).
  std::optional<std::string> run() {
    while (!ended_) turn();
    return end_error_;
  }

 private:
  void end(std::optional<std::string> error = std::nullopt) {
    ended_ = true;
    end_error_ = std::move(error);
  }

  void turn() {
    const auto [pending, request] = pacing_.pending_refresh_req();
    auto& st = pacing_.state();
    const bool hold = st.hold, active = st.active, full_rate = st.full_rate,
               idle_when_inactive = st.idle_when_inactive;
    const std::uint64_t min_interval_ms = st.min_interval_ms;
    const bool sampling = feed_.is_sampling();

    // A demand that just began takes its first frame at once.
    if ((active && !prev_active_) || (sampling && !prev_sampling_) || (!hold && prev_hold_))
      last_frame_at_.reset();
    prev_hold_ = hold;
    prev_active_ = active;
    prev_sampling_ = sampling;

    Clock::duration interval = 0ms;
    if (full_rate) {
      interval = 0ms;
    } else if (hold || sampling) {
      interval = sampling ? Clock::duration(kSamplingInterval) : Clock::duration(0ms);
    } else {
      interval = std::chrono::milliseconds(std::min(min_interval_ms, kLongestIntervalMs));
    }

    if (pending) {
      auto taken = mailbox_->take(generation_seen_);
      auto* t = std::get_if<CurrentFrameMailbox::Taken>(&taken);
      if (!t) return end();
      if (!t->sample && !t->rebuild_requested) {
        // Nothing newer than the last published capture: it serves the request.
        pacing_.complete_refresh(request, st.frames_published.load());
        return;
      }
      (void)handle(t->rebuild_requested, std::move(t->sample), request);
      return;
    }
    const bool paced = full_rate || pacing_.pending_refresh_req().first || sampling ||
                       !(hold || (!active && idle_when_inactive));
    if (paced) {
      paced_take(interval);
    } else {
      idle_wait();
    }
  }

  // Whether the turn goes on after a control wait: a close ends the thread, a wake starts the
  // next turn, a control change or the deadline let the turn go on.
  bool goes_on(CurrentFrameMailbox::Wait waited) {
    if (waited == CurrentFrameMailbox::Wait::closed) end();
    return waited == CurrentFrameMailbox::Wait::control_change ||
           waited == CurrentFrameMailbox::Wait::timed_out;
  }

  void paced_take(Clock::duration interval) {
    auto now = Clock::now();
    Clock::duration wait = kLongestWait;
    if (interval != 0ms && source_.stream && last_frame_at_) {
      const auto due = *last_frame_at_ + interval;
      if (now < due && !goes_on(mailbox_->wait_control_until(due, generation_seen_))) return;
    } else if (!source_.stream) {
      wait = std::max(Clock::duration(0ms), backoff_.next_attempt(now) - now);
    }
    auto taken = mailbox_->wait_outcome_and_take(Clock::now() + wait, generation_seen_);
    auto* t = std::get_if<CurrentFrameMailbox::Taken>(&taken);
    if (!t) return end();
    if (!t->sample && !t->rebuild_requested) {
      if (t->generation_changed) return;
      if (!source_.stream) return timed_rebuild();
      return source_.check_topology(*mailbox_);
    }
    (void)handle(t->rebuild_requested, std::move(t->sample), std::nullopt);
  }

  void idle_wait() {
    const auto now = Clock::now();
    if (!source_.stream) {
      const auto deadline = backoff_.next_attempt(now);
      if (now < deadline &&
          !goes_on(mailbox_->wait_rebuild_or_wake_until(deadline, generation_seen_)))
        return;
      timed_rebuild();
      prev_sampling_ = false;
      return;
    }
    switch (mailbox_->wait_control_until(now + kLongestWait, generation_seen_)) {
      case CurrentFrameMailbox::Wait::closed:
        return end();
      case CurrentFrameMailbox::Wait::control_change: {
        auto taken = mailbox_->take(generation_seen_);
        auto* t = std::get_if<CurrentFrameMailbox::Taken>(&taken);
        if (!t) return end();
        if (!handle(t->rebuild_requested, std::move(t->sample), std::nullopt))
          prev_sampling_ = false;
        return;
      }
      case CurrentFrameMailbox::Wait::woken:
        prev_sampling_ = false;
        return;
      case CurrentFrameMailbox::Wait::timed_out:
        source_.check_topology(*mailbox_);
        prev_sampling_ = false;
        return;
    }
  }

  // What was taken from the mailbox; true when a capture was read and published.
  bool handle(bool rebuild_requested, std::optional<FrameOutcome> sample,
              std::optional<std::uint64_t> refresh) {
    if (rebuild_requested) {
      dispose(std::move(sample));
      immediate_rebuild("display reconfiguration", refresh);
      return false;
    }
    if (!sample) return false;
    auto capture = source_.read_outcome(std::move(*sample));
    if (!capture) {
      immediate_rebuild(std::move(capture.error()), refresh);
      return false;
    }
    if (!refresh) last_frame_at_ = Clock::now();
    return publish(std::move(*capture), refresh);
  }

  // Accepts, feeds the temporal collections, numbers and hands over a capture.
  bool publish(CurrentPrimaryScreenCapture capture, std::optional<std::uint64_t> refresh) {
    auto accepted = source_.accept_capture(std::move(capture));
    if (!accepted) {
      end(std::move(accepted.error()));
      return false;
    }
    feed_.feed(*accepted);
    const std::uint64_t frame = pacing_.state().frames_published.fetch_add(1) + 1;
    if (!handoff_.publish(std::move(*accepted), frame)) {
      end();
      return false;
    }
    if (refresh) pacing_.complete_refresh(*refresh, frame);
    return true;
  }

  void immediate_rebuild(const std::string& reason, std::optional<std::uint64_t> refresh) {
    auto rebuilt = rebuild_stream(source_.target, source_.stream, mailbox_);
    if (!rebuilt) {
      capture_types::CaptureArrivals::instance().interrupt();
      backoff_.immediate_failed(Clock::now());
      // Consumers see the failure as a capture without an image.
      (void)publish(source_.unavailable(fmt::format("rebuild capture display after {}: {}", reason,
                                                    rebuilt.error())),
                    refresh);
      return;
    }
    if (*rebuilt == RebuildOutcome::closed) return end();
    backoff_.succeeded();
    last_frame_at_.reset();
  }

  void timed_rebuild() {
    // The attempt answers every rebuild request made before it; a request left standing would
    // end each later wait at once and turn the back-off into a busy loop.
    if (std::holds_alternative<CurrentFrameMailbox::Closed>(mailbox_->take_rebuild_request()))
      return end();
    auto rebuilt = rebuild_stream(source_.target, source_.stream, mailbox_);
    if (!rebuilt) {
      capture_types::CaptureArrivals::instance().interrupt();
      backoff_.timed_failed(Clock::now());
      return;
    }
    if (*rebuilt == RebuildOutcome::closed) return end();
    backoff_.succeeded();
    last_frame_at_.reset();
  }

  CurrentPrimaryScreenCaptureSource& source_;
  const std::shared_ptr<CurrentFrameMailbox> mailbox_;
  LatestHandoff& handoff_;
  const CapturePacing& pacing_;
  const temporal::TemporalCaptureFeed& feed_;

  std::optional<Clock::time_point> last_frame_at_;
  RebuildBackoff backoff_;
  std::uint64_t generation_seen_ = 0;
  bool prev_hold_ = true, prev_active_ = false, prev_sampling_ = false;
  bool ended_ = false;
  std::optional<std::string> end_error_;
};

using StartReport = std::variant<std::shared_ptr<CurrentFrameMailbox>, std::string>;

void capture_thread(base::async::Sender<StartReport> report, std::shared_ptr<LatestHandoff> handoff,
                    CapturePacing pacing, temporal::TemporalCaptureFeed feed) {
  base::set_current_thread_name("current-primary-screen-pixels");
  CurrentPrimaryScreenCaptureSource source;
  std::shared_ptr<CurrentFrameMailbox> mailbox;
  std::optional<capture_common::ActiveCaptureSlotGuard> slot;

  // What every way out does last: the watcher and the stream go, the active capture slot is
  // released, the handoff and the arrivals log learn that the capture has ended.
  auto tear_down = [&] {
    mailbox.reset();
    source.watcher.reset();
    source.stream.reset();
    slot.reset();
    handoff->end_with("current primary-screen pixels domain ended");
    capture_types::CaptureArrivals::instance().end();
  };
  auto fail_start = [&](std::string error) {
    (void)report.blocking_send(std::move(error));
    tear_down();
  };
  auto end = [&](std::optional<std::string> error) {
    if (error) handoff->end_with(std::move(*error));
    pacing.mark_stopped();
    feed.end_source();
    tear_down();
  };

  if (!platform::display::displays().preflight_screen_capture_access()) {
    return fail_start(
        "macOS Screen Recording permission is required (CGPreflightScreenCaptureAccess returned "
        "false)");
  }
  mailbox = std::make_shared<CurrentFrameMailbox>();
  pacing.set_wake_target(mailbox);
  slot = capture_common::register_active_capture(mailbox);
  auto watcher = DisplayReconfigWatcher::start(mailbox);
  if (!watcher) return fail_start(std::move(watcher.error()));
  source.watcher.emplace(std::move(*watcher));
  auto topology = build_display_topology();
  if (!topology) return fail_start(std::move(topology.error()));
  source.target = std::move(*topology);
  publish_display_topology(source.target);
  if (auto built = build_stream(source.target, mailbox)) {
    source.stream.emplace(std::move(*built));
  } else {
    // Not a start-up failure: the main loop reads this notice as a lost stream.
    dispose(mailbox->post_stop(std::move(built.error())));
  }
  for (;;) {  // rebuilds asked for during start-up
    auto requested = mailbox->take_rebuild_request();
    if (std::holds_alternative<CurrentFrameMailbox::Closed>(requested) ||
        !std::get<bool>(requested))
      break;
    auto rebuilt = rebuild_stream(source.target, source.stream, mailbox);
    if (rebuilt && *rebuilt == RebuildOutcome::closed)
      return fail_start("SCStream frame domain stopped during startup rebuild");
    if (!rebuilt) {
      mailbox->request_rebuild();
      break;
    }
  }
  pacing.mark_started();
  if (!report.blocking_send(mailbox)) {
    mailbox->close();
    return end(std::nullopt);
  }

  CaptureLoop loop(source, mailbox, *handoff, pacing, feed);
  end(loop.run());
}

}  // namespace

std::expected<CurrentPrimaryScreenPixels, std::string> CurrentPrimaryScreenPixels::with_pacing(
    capture_common::CapturePacing pacing) {
  auto handoff = std::make_shared<LatestHandoff>();
  temporal::TemporalCaptureFeed feed([pacing] { pacing.notify_wake(); });
  auto [tx, rx] = base::async::channel<StartReport>(1);
  std::thread thread;
  try {
    thread = std::thread(capture_thread, std::move(tx), handoff, pacing, feed);
  } catch (const std::system_error& e) {
    return std::unexpected("start current primary-screen pixels domain: " + e.code().message());
  }
  auto report = rx.blocking_recv();
  if (report) {
    if (auto* mailbox = std::get_if<std::shared_ptr<CurrentFrameMailbox>>(&*report)) {
      return CurrentPrimaryScreenPixels(std::move(handoff), std::move(feed), std::move(*mailbox),
                                        std::move(thread));
    }
  }
  thread.join();
  if (report) return std::unexpected(std::move(std::get<std::string>(*report)));
  return std::unexpected(
      std::string("current primary-screen pixels domain ended during initialization"));
}

CurrentPrimaryScreenPixels::~CurrentPrimaryScreenPixels() {
  if (mailbox_) mailbox_->close();
  if (thread_.joinable()) thread_.join();
}

std::optional<std::expected<CurrentPrimaryScreenCapture, std::string>>
CurrentPrimaryScreenPixels::take_current(std::optional<Clock::time_point> deadline) {
  using Result = std::expected<CurrentPrimaryScreenCapture, std::string>;
  auto taken = handoff_->take(deadline);
  if (!taken) return std::nullopt;
  if (!*taken) return Result(std::unexpect, std::move(taken->error()));
  latest_frame_ = std::max(latest_frame_, (*taken)->frame);
  return Result(std::move((*taken)->capture));
}

std::expected<CurrentPrimaryScreenCapture, std::string> CurrentPrimaryScreenPixels::wait_current() {
  for (;;) {
    if (auto taken = take_current(std::nullopt)) return std::move(*taken);
  }
}

std::optional<std::expected<CurrentPrimaryScreenCapture, std::string>>
CurrentPrimaryScreenPixels::wait_current_or_interrupt() {
  return take_current(std::nullopt);
}

std::function<void()> CurrentPrimaryScreenPixels::interrupter() const {
  return [handoff = std::weak_ptr<LatestHandoff>(handoff_)] {
    if (auto h = handoff.lock()) h->interrupt();
  };
}

std::optional<std::expected<CurrentPrimaryScreenCapture, std::string>>
CurrentPrimaryScreenPixels::wait_current_until(Clock::time_point deadline) {
  return take_current(deadline);
}

}  // namespace wgc_frame_source
}  // namespace kesu::ui
