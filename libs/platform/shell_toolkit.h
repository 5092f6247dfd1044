// The interface toolkit of the desktop shell: its main loop, screens, windows and modal alerts
// in one object, GTK 3 on a display (linux/gtk/gtk_toolkit.h, library kesu_platform_gtk, linked
// by the shell alone) or the scriptable stand-in (sim/shell_toolkit.h) for tests and the
// headless driver.
//
//   auto toolkit = platform::gtk::open_toolkit();   // none: no display
//   if (!toolkit) return "window_class_failed";
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/alert.h"
#include "platform/screens.h"
#include "platform/shell_windows.h"
#include "platform/status_menus.h"
#include "platform/ui_loop.h"
#include "platform/web_view.h"

namespace kesu::platform::shell_toolkit {

class Toolkit : public ui_loop::UiLoop,
                public screens::Screens,
                public shell_windows::Windows,
                public status_menus::StatusMenus {
 public:
  // Runs the alert modally (a nested loop: posted work runs meanwhile); the pressed button's
  // index, or none when none could be shown. Texts pass through ns_string.
  [[nodiscard]] virtual std::optional<std::int64_t> run_alert(const alert::Alert& alert) = 0;
  // Runs the open panel modally: one folder (`folder`) or one file of `file_types` (file name
  // extensions; none: any file), with `message` shown; the chosen path, or none when cancelled.
  [[nodiscard]] virtual std::optional<std::string> choose_path(
      bool folder, const std::string& message, const std::vector<std::string>& file_types) = 0;
  // The web view store of that identifier (web_view.h); none when the system has no web view.
  [[nodiscard]] virtual std::shared_ptr<web_view::WebStore> open_web_store(
      const web_view::StoreSpec& spec) = 0;
};

}  // namespace kesu::platform::shell_toolkit
