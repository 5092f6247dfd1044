// The desktop shell's toolkit on a display: GTK 3 on X11 (shell_toolkit.h). The main loop is
// GLib's default main context (posted work is an idle source, so nested loops of dialogs run it
// too); screens are GdkMonitor work areas, converted to the bottom-left coordinates the shell
// counts in; the orb panel is an undecorated, non-focusing window kept above the others on every
// workspace and out of the task bar; alerts are GtkMessageDialogs. GLib's and GTK's own log
// messages are discarded: the shell writes nothing to its output.
//
//   auto toolkit = kesu::platform::gtk::open_toolkit();   // none: no display can be opened
#pragma once

#include <memory>

#include "platform/shell_toolkit.h"

namespace kesu::platform::gtk {

// Opens the display named by DISPLAY (X11 only); none when there is none.
[[nodiscard]] std::unique_ptr<shell_toolkit::Toolkit> open_toolkit();

}  // namespace kesu::platform::gtk
