// The main loop alone, on GLib's default main context, without a display: what the shell's
// toolkit runs its posted work on (gtk_toolkit.h runs GTK's own loop on the same context), for
// programs and benchmarks that need the hand-off without windows.
//
//   auto loop = kesu::platform::gtk::open_glib_loop();
//   loop->post([] { ... });    // any thread: an idle source on the default context
//   loop->run();               // until quit()
#pragma once

#include <functional>
#include <memory>

#include "platform/ui_loop.h"

namespace kesu::platform::gtk {

[[nodiscard]] std::unique_ptr<ui_loop::UiLoop> open_glib_loop();

// Posts `work` to GLib's default main context from any thread; it runs once, in order with the
// other posts, in whatever loop (outer or nested) iterates the context.
void post_to_default_context(std::function<void()> work);

}  // namespace kesu::platform::gtk
