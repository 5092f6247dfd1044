// The two native confirmations of the plugin messages as GTK shows them: a connector that would
// run a local command, then a pairing code. Prints each answer (the pressed button's index) on
// its own line; the script answers them on a virtual screen and photographs them.
#include <cstdio>

#include "desktop-shell/app/plugin_messages.h"
#include "platform/linux/gtk/gtk_toolkit.h"

int main() {
  using namespace kesu::desktop_shell;
  auto toolkit = kesu::platform::gtk::open_toolkit();
  if (!toolkit) {
    std::fputs("no display\n", stderr);
    return 1;
  }
  const Connector connector{"stdio", std::nullopt, "/usr/bin/mcp-files",
                            {"--root", "/home/me/my docs"}, {}};
  for (const auto& alert : {ops::connector_confirmation("Files", connector),
                            ops::sas_confirmation("Pixel 8", "123-456")}) {
    const auto answer = toolkit->run_alert(alert);
    std::printf("%lld\n", answer ? static_cast<long long>(*answer) : -1LL);
    std::fflush(stdout);
  }
  return 0;
}
