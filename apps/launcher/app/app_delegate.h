// The launcher's application delegate: the application's reopen request (the user opens the
// running launcher again) and the status menu's actions reach the handlers the run function
// installs once, at start. The launcher is a menu-bar application: no Dock icon, no main menu.
//
//   install_app_delegate([] { show_chat(); },
//                        [](std::int64_t tag) { on_menu(tag); });   // tags 1 to 6
//
// The first installation wins; later ones keep the first handlers. A reopen is always answered
// yes (and shows the chat once the handlers are there); a menu action reaches the handler only
// for the tags 1 (check for updates), 2 (cancel the update), 3 (repair the last update), 4 (open
// the chat), 5 (stop the device) and 6 (quit), from an item that has a tag.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/app_delegate.h"

namespace kesu::launcher {

using ReopenHandler = std::function<void()>;
using MenuHandler = std::function<void(std::int64_t tag)>;

// The delegate's class, one instance per process.
class VaxoLauncherAppDelegate final : public platform::application::Delegate {
 public:
  bool should_handle_reopen(bool has_visible_windows) override;
  void menu_action(std::optional<std::int64_t> sender_tag) override;
};

// Keeps the handlers (the first pair given), makes the application an accessory and installs
// the process's one delegate. Main thread.
void install_app_delegate(ReopenHandler reopen, MenuHandler menu);

}  // namespace kesu::launcher
