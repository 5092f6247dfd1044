// kesu-desktop-shell: the desktop shell, started by VaxoLauncher with --config DATA/shell.json
// [--allow-loopback-development] [--show-chat]. It prints nothing (the launcher discards its
// output): a start-up failure is a critical alert naming its code, then exit status 1.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop-shell/app/startup.h"
#include "platform/linux/gtk/gtk_toolkit.h"
#include "platform/linux/x11_hotkeys.h"

int main(int argc, char** argv) {
  using namespace kesu::desktop_shell;
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (!arguments.empty() && arguments.front() == "--version") return 0;
  std::signal(SIGPIPE, SIG_IGN);
  Launch launch{.arguments = std::move(arguments),
                .executable = "/proc/self/exe",
                .open_toolkit = [] { return kesu::platform::gtk::open_toolkit(); },
                .plugins = plugin_store_steps(),
                .on_started = {},
                .open_hotkeys = [](kesu::platform::ui_loop::UiLoop& loop) {
                  return std::shared_ptr(kesu::platform::x11::open_hotkeys(loop));
                }};
  ToolkitPtr toolkit;
  if (auto run = shell_run(launch, toolkit); !run) {
    show_startup_alert(launch, toolkit, run.error());
    return 1;
  }
  // The teardown is done; the launcher-facing threads (a subscription blocked in its read, a
  // login waiting for the browser) may still run and must not meet destroyed statics.
  std::fflush(nullptr);
  std::quick_exit(0);
}
