// Alerts as GTK 3 message dialogs: the shell's toolkit shows its alerts with it, and a program
// without the toolkit (the launcher) installs it for platform::alert::run_modal.
//
//   kesu::platform::gtk::use_message_dialogs();   // once, at start, on the main thread
#pragma once

#include <optional>

#include "platform/alert.h"

namespace kesu::platform::gtk {

// The alert (its texts already through ns_string) as a modal GtkMessageDialog, run in a nested
// main loop on GLib's default context, so work posted to it goes on meanwhile: the buttons left
// to right with their indexes as responses (the first the default), the warning and critical
// styles as GTK's warning and error dialogs. Returns GTK's response: the button's index, or
// GTK_RESPONSE_OK for the dialog's own button when there is none, or a negative response when
// it was closed without a button; none when GTK made no dialog. GTK must be initialised.
[[nodiscard]] std::optional<int> run_message_dialog(const alert::Alert& alert);

// From now on alerts without the stand-in are message dialogs on the X display DISPLAY names,
// GTK being initialised by the first; an alert closed without a button answers 1000 (no button's
// index). Without a display an alert shows nothing and answers none, and one line on standard
// error says why, once.
void use_message_dialogs();

}  // namespace kesu::platform::gtk
