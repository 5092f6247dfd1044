#include "platform/linux/gtk/dialogs/message_dialog.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/linux/alert_backend.h"

namespace kesu::platform::gtk {

std::optional<int> run_message_dialog(const alert::Alert& alert) {
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (alert.style == alert::Style::warning) type = GTK_MESSAGE_WARNING;
  if (alert.style == alert::Style::critical) type = GTK_MESSAGE_ERROR;
  GtkWidget* dialog = gtk_message_dialog_new(
      nullptr, GTK_DIALOG_MODAL, type, alert.buttons.empty() ? GTK_BUTTONS_OK : GTK_BUTTONS_NONE,
      "%s", alert.title.c_str());
  if (!dialog) return std::nullopt;
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), alert.title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons[i].c_str(), static_cast<int>(i));
  }
  if (!alert.buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return response;
}

namespace {

// What an alert closed without one of its buttons answers: no button's index, so the caller
// takes it for its last (cancelling) button.
constexpr std::int64_t kNoButtonAnswer = 1000;

std::optional<std::int64_t> show(const alert::Alert& alert) {
  static const bool ready = [] {
    gdk_set_allowed_backends("x11");
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display || !gtk_init_check(nullptr, nullptr)) {
      std::cerr << "alerts cannot be shown: "
                << (display && *display ? "the X display that DISPLAY names does not answer"
                                        : "DISPLAY is not set")
                << '\n';
      return false;
    }
    return true;
  }();
  if (!ready) return std::nullopt;
  const std::optional<int> shown = run_message_dialog(alert);
  if (!shown) return std::nullopt;
  const int response = *shown;
  if (alert.buttons.empty()) return response == GTK_RESPONSE_OK ? 0 : kNoButtonAnswer;
  if (response >= 0 && static_cast<std::size_t>(response) < alert.buttons.size()) return response;
  return kNoButtonAnswer;
}

}  // namespace

void use_message_dialogs() {
  linux_backend::set_alert_backend(&show);
}

}  // namespace kesu::platform::gtk
