#include "ui/capture/temporal.h"

#include <fmt/format.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/thread_name.h"
#include "ui/capture/mailbox.h"

namespace kesu::ui::wgc_frame_source {

namespace visual_memory_budget {

namespace {
std::atomic<std::uint64_t> reserved{0};
}

VisualMemoryLease::~VisualMemoryLease() {
  reserved.fetch_sub(bytes_);
}

std::expected<std::shared_ptr<const VisualMemoryLease>, std::string> reserve(std::uint64_t bytes) {
  std::uint64_t now = reserved.load();
  std::uint64_t next = 0;
  do {
    if (__builtin_add_overflow(now, bytes, &next) || next > kLimitBytes) {
      return std::unexpected(
          std::string("shared visual retention budget exceeded; reduce ROI or samples"));
    }
  } while (!reserved.compare_exchange_weak(now, next));
  return std::shared_ptr<const VisualMemoryLease>(new VisualMemoryLease(bytes));
}

std::uint64_t reserved_bytes() {
  return reserved.load();
}

}  // namespace visual_memory_budget

namespace temporal {

using Clock = std::chrono::steady_clock;
using capture_types::CurrentPrimaryScreenCapture;
using OnEnd = std::shared_ptr<const std::function<void()>>;

struct FeedState {
  std::mutex mutex;
  std::vector<std::weak_ptr<Collection>> collections;  // oldest first
  OnEnd on_end;
  Clock::duration retention{};
  bool source_ended = false;
  bool expiry_worker_running = false;

  // Drops the entries of collections that no longer exist; the living ones, in order.
  std::vector<std::shared_ptr<Collection>> prune_locked() {
    std::vector<std::shared_ptr<Collection>> live;
    std::erase_if(collections, [&](const std::weak_ptr<Collection>& w) {
      auto c = w.lock();
      if (!c) return true;
      live.push_back(std::move(c));
      return false;
    });
    return live;
  }
};

class Collection {
 public:
  Collection(const CollectionRequest& r, OnEnd on_end, Clock::duration retention,
             std::shared_ptr<const VisualMemoryLease> lease)
      : source_id(r.source_id),
        width(r.width),
        height(r.height),
        origin_x(r.origin_x),
        origin_y(r.origin_y),
        rect(r.rect),
        duration_100ns(r.duration_ms * 10'000),
        max_samples(r.max_samples),
        retention(retention),
        on_end_(std::move(on_end)) {
    state.expires_at = Clock::now() + retention;
    state.start_discards = frames_discarded();
    state.lease = std::move(lease);
  }

  const std::string source_id;
  const std::uint32_t width, height;
  const std::int32_t origin_x, origin_y;
  const std::array<std::int64_t, 4> rect;
  std::atomic<std::uint64_t> trigger_100ns{0};
  const std::uint64_t duration_100ns;
  const std::uint64_t max_samples;
  const Clock::duration retention;

  struct State {
    std::optional<std::uint64_t> last_slot;
    std::optional<std::uint64_t> last_frame_100ns;
    std::optional<std::uint64_t> end_discards;
    std::vector<CurrentPrimaryScreenCapture> samples;
    Clock::time_point expires_at;
    std::uint64_t eligible_frames = 0;
    std::uint64_t pre_window_frames = 0;
    std::optional<std::string> stop_reason;
    std::uint64_t start_discards = 0;
    std::shared_ptr<const VisualMemoryLease> lease;
  };
  std::mutex mutex;
  std::condition_variable cv;
  State state;

  void call_on_end() const {
    if (on_end_ && *on_end_) (*on_end_)();
  }

  // Stopped by the capture side: samples and memory stay.
  void stop_locked(std::string reason) {
    state.stop_reason = std::move(reason);
    state.end_discards = frames_discarded();
    cv.notify_all();
  }

  void finish(std::string_view code) {
    bool first_end = false;
    {
      std::lock_guard lock(mutex);
      first_end = !state.stop_reason || state.lease;
      state.samples.clear();
      state.lease.reset();
      state.stop_reason = std::string(code);
      cv.notify_all();
    }
    if (first_end) call_on_end();
  }

  // Crops the rect out of a frame of this collection's size and origin; none without memory.
  std::optional<capture_types::Bytes> crop(const capture_types::Bytes& frame) const {
    const auto [x, y, w, h] = rect;
    const auto rw = static_cast<std::size_t>(w), rh = static_cast<std::size_t>(h);
    auto out = capture_types::Bytes::try_uninitialized(rw * 4 * rh);
    if (!out) return std::nullopt;
    const auto dx = static_cast<std::size_t>(x - origin_x),
               dy = static_cast<std::size_t>(y - origin_y);
    for (std::size_t r = 0; r < rh; ++r) {
      std::memcpy(out->data() + r * rw * 4, frame.data() + ((dy + r) * width + dx) * 4, rw * 4);
    }
    return out;
  }

  // Takes what it needs of one accepted capture; its lock is held.
  void feed_locked(const CurrentPrimaryScreenCapture& capture) {
    const std::uint64_t s = trigger_100ns.load();
    if (s == 0) return;
    const auto* rgba = capture.rgba();
    if (!rgba) return stop_locked("capture_unavailable");
    if (!capture.revision || !capture.observation)
      return stop_locked("capture_provenance_unavailable");
    const auto& o = *capture.observation;
    if (!o.source_id || *o.source_id != source_id || capture.width != width ||
        capture.height != height || capture.origin_x != origin_x || capture.origin_y != origin_y)
      return stop_locked("source_or_geometry_changed");
    const std::int64_t signed_t = o.system_relative_100ns;
    if (signed_t < 0 || static_cast<std::uint64_t>(signed_t) <= s) {
      ++state.pre_window_frames;
      return;
    }
    const auto t = static_cast<std::uint64_t>(signed_t);
    if (t > s + duration_100ns) return stop_locked("duration_elapsed");
    if (state.last_frame_100ns && t <= *state.last_frame_100ns)
      return stop_locked("non_monotonic_capture_time");
    state.last_frame_100ns = t;
    ++state.eligible_frames;
    const std::uint64_t slot = ((t - s - 1) * max_samples) / duration_100ns;
    if (state.last_slot == slot) return;
    if (!*rgba || (*rgba)->size() != std::size_t{height} * width * 4)
      return stop_locked("invalid_native_rgba_length");
    auto cropped = crop(**rgba);
    if (!cropped) return stop_locked("native_sample_allocation_failed");
    CurrentPrimaryScreenCapture sample = capture;
    sample.pixels = capture_types::shared_bytes(std::move(*cropped));
    sample.origin_x = static_cast<std::int32_t>(rect[0]);
    sample.origin_y = static_cast<std::int32_t>(rect[1]);
    sample.width = static_cast<std::uint32_t>(rect[2]);
    sample.height = static_cast<std::uint32_t>(rect[3]);
    state.samples.push_back(std::move(sample));
    state.last_slot = slot;
    cv.notify_all();
  }

 private:
  OnEnd on_end_;
};

namespace {

constexpr std::string_view kExpired = "temporal_cache_expired";

std::string released_reason(const Collection::State& s) {
  return s.stop_reason ? *s.stop_reason : std::string("temporal cache released");
}

void expiry_worker(std::weak_ptr<FeedState> weak) {
  base::set_current_thread_name("temporal-expiration");
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    auto feed = weak.lock();
    if (!feed) return;
    std::vector<std::shared_ptr<Collection>> expired;
    bool ending = false;
    {
      std::lock_guard lock(feed->mutex);
      bool retained_unexpired = false;
      const auto now = Clock::now();
      for (auto& c : feed->prune_locked()) {
        std::lock_guard clock(c->mutex);
        if (!c->state.lease) continue;
        if (now >= c->state.expires_at) {
          expired.push_back(c);
        } else {
          retained_unexpired = true;
        }
      }
      if (feed->source_ended || !retained_unexpired) {
        feed->expiry_worker_running = false;
        ending = true;
      }
    }
    for (auto& c : expired) c->finish(kExpired);
    if (ending) return;
  }
}

}  // namespace

TemporalCaptureFeed::TemporalCaptureFeed(std::function<void()> on_end, Clock::duration retention)
    : state_(std::make_shared<FeedState>()) {
  if (on_end) state_->on_end = std::make_shared<const std::function<void()>>(std::move(on_end));
  state_->retention = retention;
}

std::expected<TemporalCaptureHandle, std::string> TemporalCaptureFeed::prepare(
    const CollectionRequest& r) const {
  if (r.source_id.empty() || r.width == 0 || r.height == 0 || r.duration_ms < 1 ||
      r.duration_ms > 10'000 || r.max_samples < 2 || r.max_samples > 16) {
    return std::unexpected(
        std::string("temporal observation requires source, duration_ms 1..10000 and max_samples "
                    "2..16"));
  }
  const auto [x, y, w, h] = r.rect;
  std::int64_t right = 0, bottom = 0;
  const std::int64_t frame_right = std::int64_t{r.origin_x} + r.width,
                     frame_bottom = std::int64_t{r.origin_y} + r.height;
  if (w <= 0 || h <= 0 || x < r.origin_x || y < r.origin_y ||
      __builtin_add_overflow(x, w, &right) || __builtin_add_overflow(y, h, &bottom) ||
      right > frame_right || bottom > frame_bottom || x > INT32_MAX || y > INT32_MAX) {
    return std::unexpected(std::string("temporal rectangle is outside the bound source"));
  }
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h),
                             &bytes) ||
      __builtin_mul_overflow(bytes, std::uint64_t{4} * r.max_samples, &bytes) ||
      __builtin_add_overflow(bytes, r.source_id.size() + std::uint64_t{5144}, &bytes)) {
    return std::unexpected(std::string("temporal memory budget overflow"));
  }

  std::shared_ptr<Collection> collection;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->source_ended) return std::unexpected(std::string("temporal capture source ended"));
    if (state_->prune_locked().size() >= 4)
      return std::unexpected(std::string("temporal collection capacity exceeded"));
    auto lease = visual_memory_budget::reserve(bytes);
    if (!lease) return std::unexpected(lease.error());
    collection =
        std::make_shared<Collection>(r, state_->on_end, state_->retention, std::move(*lease));
    state_->collections.push_back(collection);
  }
  std::string worker_error;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->expiry_worker_running) {
      state_->expiry_worker_running = true;
      try {
        std::thread(expiry_worker, std::weak_ptr<FeedState>(state_)).detach();
      } catch (const std::system_error& e) {
        state_->expiry_worker_running = false;
        worker_error = e.code().message();
      }
    }
  }
  if (!worker_error.empty()) {
    collection->finish("temporal_expiration_worker_unavailable");
    return std::unexpected("temporal expiry worker unavailable: " + worker_error);
  }
  return TemporalCaptureHandle(std::move(collection));
}

void TemporalCaptureFeed::feed(const CurrentPrimaryScreenCapture& capture) const {
  std::vector<std::shared_ptr<Collection>> expired;
  {
    std::lock_guard lock(state_->mutex);
    const auto now = Clock::now();
    for (auto& c : state_->prune_locked()) {
      std::lock_guard clock(c->mutex);
      if (c->state.stop_reason) continue;
      if (now >= c->state.expires_at) {
        expired.push_back(c);
        continue;
      }
      c->feed_locked(capture);
    }
  }
  for (auto& c : expired) c->finish(kExpired);
}

bool TemporalCaptureFeed::is_sampling() const {
  std::lock_guard lock(state_->mutex);
  if (state_->source_ended) return false;
  const auto now = Clock::now();
  const auto clock = capture_clock_100ns_now();
  for (auto& c : state_->prune_locked()) {
    const std::uint64_t s = c->trigger_100ns.load();
    if (s == 0) continue;
    std::uint64_t end = 0;
    if (__builtin_add_overflow(s, c->duration_100ns, &end)) end = UINT64_MAX;
    if (clock && *clock > end) continue;
    std::lock_guard clock_lock(c->mutex);
    if (!c->state.stop_reason && c->state.lease && now < c->state.expires_at) return true;
  }
  return false;
}

void TemporalCaptureFeed::end_source() const {
  std::vector<std::shared_ptr<Collection>> live;
  {
    std::lock_guard lock(state_->mutex);
    state_->source_ended = true;
    live = state_->prune_locked();
  }
  for (auto& c : live) c->finish("capture_source_ended");
}

std::expected<void, std::string> TemporalCaptureHandle::trigger() const {
  auto clock = capture_clock_100ns_now();
  if (!clock) return std::unexpected(clock.error());
  Collection& c = *collection_;
  {
    std::unique_lock lock(c.mutex);
    if (c.state.stop_reason) return std::unexpected(*c.state.stop_reason);
    const auto now = Clock::now();
    if (now >= c.state.expires_at) {
      lock.unlock();
      c.finish(kExpired);
      return std::unexpected(std::string(kExpired));
    }
    if (c.trigger_100ns.load() != 0 || *clock == 0)
      return std::unexpected(std::string("temporal observation already triggered"));
    std::uint64_t end = 0;
    if (__builtin_add_overflow(*clock, c.duration_100ns, &end))
      return std::unexpected(std::string("temporal clock overflow"));
    c.state.start_discards = frames_discarded();
    c.state.expires_at = now + c.retention;
    c.trigger_100ns.store(*clock);
    c.cv.notify_all();
  }
  c.call_on_end();
  return {};
}

std::expected<void, std::string> TemporalCaptureHandle::ensure_retained() const {
  Collection& c = *collection_;
  std::unique_lock lock(c.mutex);
  if (Clock::now() >= c.state.expires_at) {
    lock.unlock();
    c.finish(kExpired);
    return std::unexpected(std::string(kExpired));
  }
  if (c.state.lease) return {};
  return std::unexpected(released_reason(c.state));
}

std::expected<std::optional<TemporalSnapshot>, std::string> TemporalCaptureHandle::snapshot()
    const {
  auto clock = capture_clock_100ns_now();
  if (!clock) return std::unexpected(clock.error());
  Collection& c = *collection_;
  bool ended_now = false;
  TemporalSnapshot snap;
  {
    std::unique_lock lock(c.mutex);
    if (Clock::now() >= c.state.expires_at) {
      lock.unlock();
      c.finish(kExpired);
      return std::unexpected(std::string(kExpired));
    }
    if (!c.state.lease) return std::unexpected(released_reason(c.state));
    const std::uint64_t s = c.trigger_100ns.load();
    if (s == 0) return std::optional<TemporalSnapshot>();
    const std::uint64_t end = s + c.duration_100ns;  // checked when triggered
    if (!c.state.stop_reason && *clock < end) return std::optional<TemporalSnapshot>();
    if (!c.state.stop_reason) {
      c.state.stop_reason = "duration_elapsed";
      c.state.end_discards = frames_discarded();
      ended_now = true;
    }
    const auto& st = c.state;
    snap.samples = st.samples;
    snap.stop_reason = *st.stop_reason;
    snap.lease = st.lease;
    snap.requested_start_100ns = s;
    snap.requested_end_100ns = end;
    snap.eligible_frames = st.eligible_frames;
    snap.unsampled_frames =
        st.eligible_frames > st.samples.size() ? st.eligible_frames - st.samples.size() : 0;
    snap.pre_window_frames = st.pre_window_frames;
    snap.wgc_pending_discards = st.end_discards && *st.end_discards > st.start_discards
                                    ? *st.end_discards - st.start_discards
                                    : 0;
  }
  if (ended_now) c.call_on_end();
  return std::optional<TemporalSnapshot>(std::move(snap));
}

std::expected<TemporalSnapshot, std::string> TemporalCaptureHandle::wait() const {
  for (;;) {
    auto snap = snapshot();
    if (!snap) return std::unexpected(std::move(snap.error()));
    if (*snap) return std::move(**snap);
    std::unique_lock lock(collection_->mutex);
    collection_->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
}

void TemporalCaptureHandle::finish(std::string_view code) const {
  collection_->finish(code);
}

std::uint64_t TemporalCaptureHandle::trigger_100ns() const {
  return collection_->trigger_100ns.load();
}

}  // namespace temporal
}  // namespace kesu::ui::wgc_frame_source
