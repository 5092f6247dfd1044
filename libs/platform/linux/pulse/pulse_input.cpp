// The microphone from the sound server: a libpulse record stream of the default source, 16 kHz
// float32 mono with 6,400-byte fragments, read on libpulse's own thread and handed over in
// buffers of at most 6,400 bytes.
#include <algorithm>
#include <utility>

#include "platform/audio_input.h"
#include "pulse_context.h"

namespace kesu::platform::audio_input {
namespace {

class PulseInput final : public AudioInput {
 public:
  explicit PulseInput(Delivered deliver) : deliver_(std::move(deliver)) {}

  std::expected<void, std::string> open(std::string_view application_name) {
    return pulse_.open(application_name);
  }

  ~PulseInput() override { stop(); }

  bool start() override {
    pa_threaded_mainloop_lock(pulse_.loop);
    if (stream_) {
      pa_threaded_mainloop_unlock(pulse_.loop);
      return true;
    }
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kRate, 1};
    stream_ = pa_stream_new(pulse_.context, "voice input", &spec, nullptr);
    bool ok = stream_ != nullptr;
    if (ok) {
      pa_stream_set_state_callback(stream_, &pulse::PulseContext::signal, &pulse_);
      pa_stream_set_read_callback(stream_, &PulseInput::readable, this);
      pa_buffer_attr attr{};
      attr.maxlength = static_cast<std::uint32_t>(-1);
      attr.fragsize = static_cast<std::uint32_t>(kBufferBytes);
      ok = pa_stream_connect_record(stream_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY) >= 0;
      while (ok) {
        const auto state = pa_stream_get_state(stream_);
        if (state == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(state)) ok = false;
        if (ok) pa_threaded_mainloop_wait(pulse_.loop);
      }
    }
    if (!ok) drop_stream();
    pa_threaded_mainloop_unlock(pulse_.loop);
    return ok;
  }

  void stop() override {
    if (!pulse_.started) return;
    pa_threaded_mainloop_lock(pulse_.loop);
    drop_stream();
    pa_threaded_mainloop_unlock(pulse_.loop);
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
  pa_stream* stream_ = nullptr;
  std::vector<std::byte> carry_;
  // Last, so that it disconnects before the members its callbacks use go.
  pulse::PulseContext pulse_;
};

}  // namespace

std::expected<std::unique_ptr<AudioInput>, std::string> open_pulse_input(
    Delivered deliver, std::string_view application_name) {
  auto input = std::make_unique<PulseInput>(std::move(deliver));
  if (auto opened = input->open(application_name); !opened) return std::unexpected(opened.error());
  return input;
}

}  // namespace kesu::platform::audio_input
