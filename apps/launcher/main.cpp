// VaxoLauncher: the command line selects one mode, `run` carries it out, and its code ends the
// process. Nothing is printed here.
#include <string_view>
#include <vector>

#include "base/text.h"
#include "launcher/program/run.h"
#include "platform/linux/gtk/dialogs/message_dialog.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  for (std::string_view argument : arguments) {
    // No option is anything but text; bytes that are not are an unknown argument.
    if (!kesu::base::text::is_valid_utf8(argument)) return kesu::launcher::kExitBadCommandLine;
  }
  // Without the stand-in the alerts are GTK's message dialogs.
  kesu::platform::gtk::use_message_dialogs();
  const auto mode = kesu::launcher::select_launch_mode(arguments);
  return mode ? kesu::launcher::run(*mode) : kesu::launcher::kExitBadCommandLine;
}
