// The audio output on the sound server (PulseAudio, or PipeWire's server of its protocol), with
// libpulse's threaded main loop. A buffer counts as played once the stream's playback time (what
// the sink has played out, its latency included) has passed its end; the server is asked every
// 20 ms while buffers wait.
//
// A new stream starts corked and is started once a reply's first buffers are queued. Started at
// once, it would run dry after the first few milliseconds, and PulseAudio answers every write
// that ends such an underrun by rewinding the sink to fit the new data in; whatever the sink had
// already handed on in the rewound stretch (to its monitor, to a recorder) is lost, so the
// reply's start went missing there. For the same reason the stream is triggered only when what
// it holds is less than the server's pre-buffer, and once: a stream that merely waits for the
// sink to play out what it rendered ahead needs no trigger, and each one is such a rewind.
#include <deque>
#include <optional>
#include <utility>

#include "platform/audio_output.h"
#include "pulse_context.h"

namespace kesu::platform::audio_output {
namespace {

constexpr pa_usec_t kWatchPeriod = 20'000;
constexpr pa_usec_t kTargetLatency = 100'000;
constexpr pa_usec_t kTailWait = 60'000;

class PulseOutput final : public AudioOutput {
 public:
  explicit PulseOutput(unsigned rate) : rate_(rate) {}

  std::expected<void, std::string> open(std::string_view application_name) {
    return pulse_.open(application_name);
  }

  // The watch goes before the context disconnects (the member's own destructor).
  ~PulseOutput() override {
    stop();
    if (pulse_.started) {
      pa_threaded_mainloop_lock(pulse_.loop);
      if (timer_) pa_threaded_mainloop_get_api(pulse_.loop)->time_free(timer_);
      timer_ = nullptr;
      pa_threaded_mainloop_unlock(pulse_.loop);
    }
  }

  bool enqueue(Samples samples, Returned returned) override {
    pa_threaded_mainloop_lock(pulse_.loop);
    if (!stream_ && !connect_stream()) {
      pa_threaded_mainloop_unlock(pulse_.loop);
      if (returned) returned();
      return false;
    }
    const std::size_t bytes = samples.size() * sizeof(std::int16_t);
    if (bytes > 0 &&
        pa_stream_write(stream_, samples.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
      pa_threaded_mainloop_unlock(pulse_.loop);
      if (returned) returned();
      return false;
    }
    written_ += bytes;
    queued_.push_back({written_, std::move(returned)});
    last_write_ = pa_rtclock_now();
    triggered_ = false;
    arm_watch();
    pa_threaded_mainloop_unlock(pulse_.loop);
    return true;
  }

  void stop() override {
    if (!pulse_.started) return;
    std::deque<Queued> dropped;
    pa_threaded_mainloop_lock(pulse_.loop);
    if (stream_) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    dropped.swap(queued_);
    written_ = 0;
    dry_since_.reset();
    pa_threaded_mainloop_unlock(pulse_.loop);
    for (auto& q : dropped) {
      if (q.returned) q.returned();
    }
  }

 private:
  struct Queued {
    std::uint64_t end;
    Returned returned;
  };

  // With the loop locked.
  bool connect_stream() {
    if (pa_context_get_state(pulse_.context) != PA_CONTEXT_READY) return false;
    const pa_sample_spec spec{PA_SAMPLE_S16LE, rate_, 1};
    stream_ = pa_stream_new(pulse_.context, "reply", &spec, nullptr);
    if (!stream_) return false;
    pa_stream_set_state_callback(stream_, &pulse::PulseContext::signal, &pulse_);
    // No interpolated clock: it runs on while the stream waits for data, and would count
    // buffers as heard before they are.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    corked_ = true;
    // A short target latency: the server reads little ahead of what is heard.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kTargetLatency, &spec));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) == 0) {
      for (;;) {
        const auto state = pa_stream_get_state(stream_);
        if (state == PA_STREAM_READY) return true;
        if (!PA_STREAM_IS_GOOD(state)) break;
        pa_threaded_mainloop_wait(pulse_.loop);
      }
    }
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_unref(stream_);
    stream_ = nullptr;
    return false;
  }

  void arm_watch() {
    if (watching_) return;
    watching_ = true;
    if (timer_) {
      pa_context_rttime_restart(pulse_.context, timer_, pa_rtclock_now() + kWatchPeriod);
    } else {
      timer_ = pa_context_rttime_new(pulse_.context, pa_rtclock_now() + kWatchPeriod,
                                     &PulseOutput::on_watch, this);
    }
  }

  static void on_watch(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
    auto* self = static_cast<PulseOutput*>(data);
    self->watching_ = false;
    if (!self->stream_) return;
    // Started once the server's target latency is queued, or once synthesis paused.
    const pa_buffer_attr* attr = pa_stream_get_buffer_attr(self->stream_);
    if (self->corked_ && ((attr && self->written_ >= attr->tlength) ||
                          pa_rtclock_now() >= self->last_write_ + kTailWait)) {
      self->corked_ = false;
      if (auto* op = pa_stream_cork(self->stream_, 0, nullptr, nullptr)) pa_operation_unref(op);
    }
    if (auto* op = pa_stream_update_timing_info(self->stream_, &PulseOutput::on_timing, self)) {
      pa_operation_unref(op);
    }
  }

  static void on_timing(pa_stream* stream, int success, void* data) {
    auto* self = static_cast<PulseOutput*>(data);
    if (stream != self->stream_) return;
    const bool broken = !PA_STREAM_IS_GOOD(pa_stream_get_state(stream));
    const pa_timing_info* info = success ? pa_stream_get_timing_info(stream) : nullptr;
    const bool known = info && !info->read_index_corrupt && info->read_index >= 0;
    const auto read = known ? static_cast<std::uint64_t>(info->read_index) : 0;
    // What has been heard: the stream's playback time, which the sink's own latency holds back
    // behind the server's read index. A stream that has run dry stops that clock, so there the
    // sink's latency is waited out once from the moment it was seen dry.
    pa_usec_t heard = 0;
    std::uint64_t heard_bytes = 0;
    if (known && pa_stream_get_time(stream, &heard) == 0) {
      heard_bytes = pa_usec_to_bytes(heard, pa_stream_get_sample_spec(stream));
    }
    // The tail of a reply shorter than the server's pre-buffer would wait for more forever: once
    // nothing more came for a while, it is started as it is. (Starting it after every write
    // would let the server's read index run past a late write, whose start is then lost.)
    const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream);
    if (known && !self->corked_ && !self->triggered_ && !info->playing && attr &&
        read < self->written_ && self->written_ - read < attr->prebuf &&
        pa_rtclock_now() >= self->last_write_ + kTailWait) {
      self->triggered_ = true;
      if (auto* op = pa_stream_trigger(stream, nullptr, nullptr)) pa_operation_unref(op);
    }
    if (known && !info->playing && read >= self->written_) {
      const pa_usec_t now = pa_rtclock_now();
      if (!self->dry_since_) self->dry_since_ = now;
      if (now >= *self->dry_since_ + info->sink_usec) heard_bytes = read;
    } else {
      self->dry_since_.reset();
    }
    // Run here, in the loop's thread: `returned` never calls back into the output.
    while (!self->queued_.empty() && (broken || heard_bytes >= self->queued_.front().end)) {
      auto returned = std::move(self->queued_.front().returned);
      self->queued_.pop_front();
      if (returned) returned();
    }
    if (!self->queued_.empty()) self->arm_watch();
  }

  unsigned rate_;
  pa_stream* stream_ = nullptr;
  pa_time_event* timer_ = nullptr;
  bool watching_ = false;
  std::uint64_t written_ = 0;
  std::optional<pa_usec_t> dry_since_;
  pa_usec_t last_write_ = 0;
  bool corked_ = false;     // the stream waits for its first buffers
  bool triggered_ = false;  // since the last write
  std::deque<Queued> queued_;
  // Last, so that it disconnects before the members its callbacks use go.
  pulse::PulseContext pulse_;
};

}  // namespace

std::expected<std::unique_ptr<AudioOutput>, std::string> open_pulse_output(
    unsigned rate, std::string_view application_name) {
  auto output = std::make_unique<PulseOutput>(rate);
  if (auto opened = output->open(application_name); !opened) {
    return std::unexpected(opened.error());
  }
  return output;
}

}  // namespace kesu::platform::audio_output
