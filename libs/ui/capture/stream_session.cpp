#include "ui/capture/stream_session.h"

#include <atomic>
#include <variant>

#include "base/text.h"
#include "ui/capture/observation_trace.h"

namespace kesu::ui::wgc_frame_source {

namespace sc = platform::screen_capture;
using capture_common::CurrentFrameMailbox;
using capture_common::DisplayTopologySnapshot;

namespace {

std::atomic<std::uint64_t> capture_session_counter{1};

std::expected<std::uint64_t, std::string> next_session() {
  std::uint64_t n = capture_session_counter.load();
  do {
    if (n == UINT64_MAX)
      return std::unexpected(std::string("macOS capture session identity exhausted u64"));
  } while (!capture_session_counter.compare_exchange_weak(n, n + 1));
  return n;
}

// The output object's class is registered once per process; its outcome is kept.
const std::optional<std::string>& class_registration_failure() {
  static const std::optional<std::string> failure =
      sc::screen_capture().output_class_registration_failure();
  return failure;
}

std::string description_of(const sc::Error& e) {
  if (!e.localized_description) return "NSError without description";
  return base::text::decode_utf8_lossy(*e.localized_description);
}

using ShareableContentResult =
    std::expected<std::shared_ptr<const sc::ShareableDisplay>, std::string>;
using PlainResult = std::expected<void, std::string>;

struct ShareableContentCtx {
  std::shared_ptr<BlockWaiter<ShareableContentResult>> waiter;
  platform::display::DisplayId wanted;
};

// The completion of the shareable-content query: the wanted display, or why not.
void shareable_content_done(const ShareableContentCtx& ctx,
                            const std::shared_ptr<const sc::ShareableContent>& content,
                            const std::optional<sc::Error>& error) {
  if (error)
    return ctx.waiter->complete(
        std::unexpected("SCShareableContent failed: " + description_of(*error)));
  if (!content)
    return ctx.waiter->complete(
        std::unexpected(std::string("SCShareableContent returned null content")));
  if (!content->displays) {
    return ctx.waiter->complete(
        std::unexpected(std::string("SCShareableContent.displays returned null")));
  }
  for (const auto& d : *content->displays) {
    if (d && d->display_id == ctx.wanted) return ctx.waiter->complete(d);
  }
  ctx.waiter->complete(std::unexpected(
      fmt::format("SCShareableContent did not include primary display {}", ctx.wanted)));
}

sc::Completion plain_completion(std::shared_ptr<BlockWaiter<PlainResult>> waiter) {
  return [waiter = std::move(waiter)](std::optional<sc::Error> error) {
    if (error) return waiter->complete(std::unexpected(description_of(*error)));
    waiter->complete({});
  };
}

// value / timescale seconds in 100 ns units, truncated.
std::expected<std::uint64_t, std::string> pts_100ns(const sc::Time& t) {
  if (t.value < 0 || t.timescale < 1)
    return std::unexpected(std::string("CMTime value must be nonnegative and timescale positive"));
  const auto v = static_cast<std::uint64_t>(t.value), s = static_cast<std::uint64_t>(t.timescale);
  std::uint64_t whole =
      0;  // (v / s) * 10^7 + (v % s) * 10^7 / s, the remainder part fitting easily
  if (__builtin_mul_overflow(v / s, std::uint64_t{10'000'000}, &whole) ||
      __builtin_add_overflow(whole, (v % s) * 10'000'000 / s, &whole)) {
    return std::unexpected(std::string("CMTime 100 ns timestamp exceeds u64"));
  }
  return whole;
}

}  // namespace

std::string nserror_text(const std::optional<sc::Error>& error) {
  if (!error) return "unknown macOS error";
  return description_of(*error);
}

void KesuSCStreamDelegate::did_output_sample(sc::SampleBuffer* sample, sc::OutputType type) {
  if (type != sc::OutputType::screen || !sample || class_registration_failure() || !ctx_) return;
  auto& mailbox = *ctx_->mailbox;

  std::optional<std::int64_t> status;
  if (auto attachments = sample->attachments(); attachments && !attachments->empty()) {
    if (const auto& v = attachments->front().status) {
      if (v->as_int64) {
        status = *v->as_int64;
      } else if (v->as_int32) {
        status = *v->as_int32;
      }
    }
  }
  const std::int64_t s = status.value_or(sc::kFrameComplete);
  if (s == sc::kFrameBlank || s == sc::kFrameSuspended) {
    return dispose(mailbox.post_outcome({FrameOutcome::FrameUnavailable{
        fmt::format("SCStream frame unavailable (status={})", s)}}));
  }
  if (s == sc::kFrameStopped)
    return dispose(mailbox.post_stop("SCStream delivered SCFrameStatusStopped"));
  if (s != sc::kFrameComplete) return;  // idle, started and unknown statuses carry nothing to show

  auto t = pts_100ns(sample->presentation_time());
  if (!t)
    return dispose(
        mailbox.post_outcome({FrameOutcome::FrameUnavailable{"SCStream PTS: " + t.error()}}));
  if (observation_trace_enabled()) {
    write_observation_trace(
        "wgc_frame_arrived",
        {{"source_id", std::string_view(*ctx_->source_key)}, {"system_relative_100ns", *t}});
  }
  capture_types::CaptureArrivals::instance().record(ctx_->source_key, *t);
  auto retained = sample->retain();
  if (!retained) {
    return dispose(mailbox.post_outcome(
        {FrameOutcome::FrameUnavailable{"SCStream sample buffer retain failed"}}));
  }
  dispose(mailbox.post_outcome({FrameOutcome::Frame{std::move(retained), ctx_->source_key, *t}}));
}

void KesuSCStreamDelegate::did_stop(const std::optional<sc::Error>& error) {
  if (class_registration_failure() || !ctx_) return;
  std::string text = error ? "SCStream stopped with error: " + description_of(*error)
                           : "SCStream stopped unexpectedly";
  dispose(ctx_->mailbox->post_stop(std::move(text)));
}

StreamRuntime::StreamRuntime(StreamRuntime&& o) noexcept
    : source_key_(std::move(o.source_key_)),
      stream_(std::move(o.stream_)),
      delegate_(std::move(o.delegate_)),
      queue_(std::move(o.queue_)),
      stopped_(std::exchange(o.stopped_, true)) {}

StreamRuntime& StreamRuntime::operator=(StreamRuntime&& o) noexcept {
  if (this != &o) {
    stop();
    source_key_ = std::move(o.source_key_);
    stream_ = std::move(o.stream_);
    delegate_ = std::move(o.delegate_);
    queue_ = std::move(o.queue_);
    stopped_ = std::exchange(o.stopped_, true);
  }
  return *this;
}

void StreamRuntime::stop() {
  if (std::exchange(stopped_, true) || !stream_) return;
  auto waiter = std::make_shared<BlockWaiter<PlainResult>>();
  stream_->stop_capture(plain_completion(waiter));
  (void)wait_completion(*waiter, 2, "SCStream.stopCapture");  // a failed or silent stop is ignored
  // A sample already queued would still run and report an arrival after the capture ended.
  if (queue_) queue_->drain();
  queue_.reset();
  stream_.reset();
  delegate_.reset();
}

std::expected<StreamRuntime, std::string> build_stream(
    const DisplayTopologySnapshot& target, std::shared_ptr<CurrentFrameMailbox> mailbox) {
  auto& system = sc::screen_capture();
  if (!platform::display::displays().preflight_screen_capture_access()) {
    return std::unexpected(
        std::string("macOS Screen Recording permission is required (CGPreflightScreenCaptureAccess "
                    "returned false)"));
  }
  auto session = next_session();
  if (!session) return std::unexpected(session.error());
  const auto& d = target.capture_display();
  const auto [ox, oy] = target.capture_origin();
  auto key = capture_types::shared_text(fmt::format("sck:{}:display={}:origin={},{}:size={}x{}",
                                                    *session, d.display_id, ox, oy,
                                                    target.capture.width, target.capture.height));

  if (!system.has_class(sc::Class::shareable_content)) {
    return std::unexpected(std::string("ScreenCaptureKit SCShareableContent class is unavailable"));
  }
  auto content_waiter = std::make_shared<BlockWaiter<ShareableContentResult>>();
  system.get_shareable_content(
      false, true,
      [ctx = ShareableContentCtx{content_waiter, d.display_id}](auto content, auto error) {
        shareable_content_done(ctx, content, error);
      });
  auto found = wait_completion(*content_waiter, 10, "SCShareableContent");
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(found->error());

  if (!system.has_class(sc::Class::content_filter))
    return std::unexpected(std::string("SCContentFilter class unavailable"));
  auto filter = system.create_content_filter(**found);
  if (!filter)
    return std::unexpected(
        std::string("SCContentFilter initWithDisplay:excludingWindows: returned null"));

  if (!system.has_class(sc::Class::stream_configuration)) {
    return std::unexpected(std::string("SCStreamConfiguration class unavailable"));
  }
  auto config = system.create_stream_configuration();
  if (!config) return std::unexpected(std::string("SCStreamConfiguration init returned null"));
  config->width = target.capture.width;
  config->height = target.capture.height;
  config->pixel_format = sc::kPixelFormatBGRA;
  config->shows_cursor = true;
  config->scales_to_fit = true;
  config->queue_depth = 3;
  config->minimum_frame_interval = {1, 60, 1, 0};

  if (const auto& failure = class_registration_failure()) return std::unexpected(*failure);
  switch (system.output_object_refusal()) {
    case sc::OutputObjectRefusal::alloc:
      return std::unexpected(std::string("KesuSCStreamDelegate alloc returned null"));
    case sc::OutputObjectRefusal::init:
      return std::unexpected(std::string("KesuSCStreamDelegate init returned null"));
    case sc::OutputObjectRefusal::none:
      break;
  }
  auto delegate =
      std::make_shared<KesuSCStreamDelegate>(std::make_shared<const StreamCallbackContext>(
          StreamCallbackContext{key, std::move(mailbox)}));

  if (!system.has_class(sc::Class::stream))
    return std::unexpected(std::string("SCStream class unavailable"));
  auto stream = system.create_stream(filter, *config, delegate);
  if (!stream)
    return std::unexpected(
        std::string("SCStream initWithFilter:configuration:delegate: returned null"));

  auto queue = platform::SerialQueue::create("com.vaxo.kesu.sck.output");
  if (!queue) return std::unexpected(std::string("dispatch_queue_create failed for SCStream"));
  if (auto added = stream->add_stream_output(delegate, sc::OutputType::screen, *queue); !added) {
    return std::unexpected("SCStream addStreamOutput failed: " + nserror_text(added.error()));
  }

  auto start_waiter = std::make_shared<BlockWaiter<PlainResult>>();
  stream->start_capture(plain_completion(start_waiter));
  auto started = wait_completion(*start_waiter, 10, "SCStream.startCapture");
  if (!started) return std::unexpected("SCStream startCapture failed: " + started.error());
  if (!*started) return std::unexpected("SCStream startCapture failed: " + started->error());

  return StreamRuntime(std::move(key), std::move(stream), std::move(delegate), std::move(*queue));
}

std::expected<RebuildOutcome, std::string> rebuild_stream(
    DisplayTopologySnapshot& target, std::optional<StreamRuntime>& stream,
    const std::shared_ptr<CurrentFrameMailbox>& mailbox) {
  auto stopped =
      mailbox->set_stream_stopped(true);  // from now on the old stream's samples are refused
  stream.reset();
  if (std::holds_alternative<CurrentFrameMailbox::Closed>(stopped)) return RebuildOutcome::closed;
  dispose(std::move(std::get<1>(stopped)));

  auto fresh = build_display_topology();
  if (!fresh) return std::unexpected(fresh.error());
  auto restarted = mailbox->set_stream_stopped(false);
  if (std::holds_alternative<CurrentFrameMailbox::Closed>(restarted)) return RebuildOutcome::closed;
  dispose(std::move(std::get<1>(restarted)));

  target = std::move(*fresh);
  publish_display_topology(target);
  auto built = build_stream(target, mailbox);
  if (!built) {
    if (auto again = mailbox->set_stream_stopped(true);
        !std::holds_alternative<CurrentFrameMailbox::Closed>(again)) {
      dispose(std::move(std::get<1>(again)));
    }
    return std::unexpected(built.error());
  }
  stream.emplace(std::move(*built));
  return RebuildOutcome::rebuilt;
}

}  // namespace kesu::ui::wgc_frame_source
