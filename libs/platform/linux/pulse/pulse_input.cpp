// The microphone from the sound server: a libpulse record stream of the default source, 16 kHz
// float32 mono with 6,400-byte fragments, read on libpulse's own thread and handed over in
// buffers of at most 6,400 bytes.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <utility>

#include "platform/audio_input.h"

namespace kesu::platform::audio_input {
namespace {

class PulseInput final : public AudioInput {
 public:
  explicit PulseInput(Delivered deliver) : deliver_(std::move(deliver)) {}

  std::expected<void, std::string> open(std::string_view application_name) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return std::unexpected("no main loop");
    const std::string name(application_name);
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), name.c_str());
    if (!context_) return std::unexpected("no context");
    pa_context_set_state_callback(context_, &PulseInput::signal_loop, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return std::unexpected(pa_strerror(pa_context_errno(context_)));
    }
    if (pa_threaded_mainloop_start(loop_) < 0) return std::unexpected("main loop not started");
    started_ = true;
    pa_threaded_mainloop_lock(loop_);
    for (;;) {
      const auto state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        std::string error = pa_strerror(pa_context_errno(context_));
        pa_threaded_mainloop_unlock(loop_);
        return std::unexpected(error);
      }
      pa_threaded_mainloop_wait(loop_);
    }
    pa_threaded_mainloop_unlock(loop_);
    return {};
  }

  ~PulseInput() override {
    stop();
    if (started_) {
      pa_threaded_mainloop_lock(loop_);
      pa_context_disconnect(context_);
      pa_threaded_mainloop_unlock(loop_);
      pa_threaded_mainloop_stop(loop_);
    }
    if (context_) pa_context_unref(context_);
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  bool start() override {
    pa_threaded_mainloop_lock(loop_);
    if (stream_) {
      pa_threaded_mainloop_unlock(loop_);
      return true;
    }
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kRate, 1};
    stream_ = pa_stream_new(context_, "voice input", &spec, nullptr);
    bool ok = stream_ != nullptr;
    if (ok) {
      pa_stream_set_state_callback(stream_, &PulseInput::signal_loop, this);
      pa_stream_set_read_callback(stream_, &PulseInput::readable, this);
      pa_buffer_attr attr{};
      attr.maxlength = static_cast<std::uint32_t>(-1);
      attr.fragsize = static_cast<std::uint32_t>(kBufferBytes);
      ok = pa_stream_connect_record(stream_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY) >= 0;
      while (ok) {
        const auto state = pa_stream_get_state(stream_);
        if (state == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(state)) ok = false;
        if (ok) pa_threaded_mainloop_wait(loop_);
      }
    }
    if (!ok) drop_stream();
    pa_threaded_mainloop_unlock(loop_);
    return ok;
  }

  void stop() override {
    if (!loop_ || !started_) return;
    pa_threaded_mainloop_lock(loop_);
    drop_stream();
    pa_threaded_mainloop_unlock(loop_);
  }

 private:
  void drop_stream() {
    if (!stream_) return;
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
    carry_.clear();
  }

  static void signal_loop(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseInput*>(self)->loop_, 0);
  }
  static void signal_loop(pa_stream*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseInput*>(self)->loop_, 0);
  }

  // libpulse's thread, with its lock held.
  static void readable(pa_stream* stream, std::size_t, void* data) {
    auto* self = static_cast<PulseInput*>(data);
    const void* bytes = nullptr;
    std::size_t length = 0;
    while (pa_stream_readable_size(stream) > 0) {
      if (pa_stream_peek(stream, &bytes, &length) < 0) return;
      if (length == 0) break;
      if (bytes) {
        // Whole samples only, at most one buffer's worth at a time.
        const auto* p = static_cast<const std::byte*>(bytes);
        self->carry_.insert(self->carry_.end(), p, p + length);
        while (self->carry_.size() >= kBufferBytes) {
          self->deliver_(std::span(self->carry_.data(), kBufferBytes));
          self->carry_.erase(self->carry_.begin(), self->carry_.begin() + kBufferBytes);
        }
      }
      pa_stream_drop(stream);
    }
  }

  Delivered deliver_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool started_ = false;
  std::vector<std::byte> carry_;
};

}  // namespace

std::expected<std::unique_ptr<AudioInput>, std::string> open_pulse_input(
    Delivered deliver, std::string_view application_name) {
  auto input = std::make_unique<PulseInput>(std::move(deliver));
  if (auto opened = input->open(application_name); !opened) return std::unexpected(opened.error());
  return input;
}

}  // namespace kesu::platform::audio_input
