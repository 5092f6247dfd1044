// kesu-desktop-shell: the desktop shell, started by VaxoLauncher with --config DATA/shell.json
// [--allow-loopback-development] [--show-chat]. It prints nothing (the launcher discards its
// output): a start-up failure is a critical alert naming its code, then exit status 1.
#include <csignal>
#include <string>
#include <vector>

#include "desktop-shell/app/startup.h"
#include "platform/linux/gtk/gtk_toolkit.h"

int main(int argc, char** argv) {
  using namespace kesu::desktop_shell;
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (!arguments.empty() && arguments.front() == "--version") return 0;
  std::signal(SIGPIPE, SIG_IGN);
  Launch launch{.arguments = std::move(arguments),
                .executable = "/proc/self/exe",
                .open_toolkit = [] { return kesu::platform::gtk::open_toolkit(); },
                .plugins = plugin_store_steps(),
                .on_started = {}};
  ToolkitPtr toolkit;
  if (auto run = shell_run(launch, toolkit); !run) {
    show_startup_alert(launch, toolkit, run.error());
    return 1;
  }
  return 0;
}
