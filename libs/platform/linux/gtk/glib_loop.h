// The main loop alone, on GLib's default main context, without a display: what the shell's
// toolkit runs its posted work on (gtk_toolkit.h runs GTK's own loop on the same context), for
// programs and benchmarks that need the hand-off without windows.
//
//   auto loop = kesu::platform::gtk::open_glib_loop();
//   loop->post([] { ... });    // any thread: an idle source on the default context
//   loop->run();               // until quit()
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "platform/ui_loop.h"

namespace kesu::platform::gtk {

[[nodiscard]] std::unique_ptr<ui_loop::UiLoop> open_glib_loop();

// Posts `work` to GLib's default main context from any thread; it runs once, in order with the
// other posts, in whatever loop (outer or nested) iterates the context.
void post_to_default_context(std::function<void()> work);

// The same once `delay` has passed on the monotonic clock (a timeout source, rounded up to whole
// milliseconds).
void post_to_default_context_after(std::chrono::nanoseconds delay, std::function<void()> work);

// SIGTERM and SIGINT delivered as sources on the default main context, for a loop's
// on_terminate_signal: the latest handler runs on each; the sources go with the object.
class TerminateSignals {
 public:
  TerminateSignals() = default;
  TerminateSignals(const TerminateSignals&) = delete;
  TerminateSignals& operator=(const TerminateSignals&) = delete;
  ~TerminateSignals();
  void set(std::function<void()> handler);

 private:
  std::function<void()> handler_;
  std::vector<unsigned> sources_;
};

}  // namespace kesu::platform::gtk
