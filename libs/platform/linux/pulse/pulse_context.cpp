#include "pulse_context.h"

namespace kesu::platform::pulse {
namespace {

void signal_context(pa_context*, void* self) {
  pa_threaded_mainloop_signal(static_cast<PulseContext*>(self)->loop, 0);
}

}  // namespace

void PulseContext::signal(pa_stream*, void* self) {
  pa_threaded_mainloop_signal(static_cast<PulseContext*>(self)->loop, 0);
}

std::expected<void, std::string> PulseContext::open(std::string_view application_name) {
  loop = pa_threaded_mainloop_new();
  if (!loop) return std::unexpected("no main loop");
  const std::string name(application_name);
  context = pa_context_new(pa_threaded_mainloop_get_api(loop), name.c_str());
  if (!context) return std::unexpected("no context");
  pa_context_set_state_callback(context, &signal_context, this);
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return std::unexpected(pa_strerror(pa_context_errno(context)));
  }
  if (pa_threaded_mainloop_start(loop) < 0) return std::unexpected("main loop not started");
  started = true;
  pa_threaded_mainloop_lock(loop);
  for (;;) {
    const auto state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) {
      std::string error = pa_strerror(pa_context_errno(context));
      pa_threaded_mainloop_unlock(loop);
      return std::unexpected(error);
    }
    pa_threaded_mainloop_wait(loop);
  }
  pa_threaded_mainloop_unlock(loop);
  return {};
}

PulseContext::~PulseContext() {
  if (started) {
    pa_threaded_mainloop_lock(loop);
    pa_context_disconnect(context);
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
  }
  if (context) pa_context_unref(context);
  if (loop) pa_threaded_mainloop_free(loop);
}

}  // namespace kesu::platform::pulse
