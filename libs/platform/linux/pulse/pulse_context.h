// A connection to the sound server on libpulse's threaded main loop, shared by the audio input
// and output: the loop, its context, the wait until the context is ready, and the ordered
// disconnect. Streams lock `loop`, and their state callbacks wake a wait with `signal`.
#pragma once

#include <pulse/pulseaudio.h>

#include <expected>
#include <string>
#include <string_view>

namespace kesu::platform::pulse {

struct PulseContext {
  PulseContext() = default;
  PulseContext(const PulseContext&) = delete;
  PulseContext& operator=(const PulseContext&) = delete;
  // Disconnects, stops the loop's thread and frees both.
  ~PulseContext();

  // Connects without autospawn (no running server: an error) and waits until ready.
  std::expected<void, std::string> open(std::string_view application_name);

  // A state callback for a stream whose data is this context.
  static void signal(pa_stream*, void* self);

  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  bool started = false;  // the loop's thread runs
};

}  // namespace kesu::platform::pulse
