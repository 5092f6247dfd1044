// The application's delegate: the object the system tells when the user opens the running
// application again (a reopen) and when the user picks an item of the application's menus (a
// menu action carrying the item's tag). A menu-bar application without a Dock icon installs one
// at start and keeps it for the life of the process.
//
//   class Delegate : public kesu::platform::application::Delegate { ... };
//   static Delegate delegate;
//   application::set_activation_policy_accessory();
//   application::set_delegate(&delegate);
//
// Events arrive on the main thread through the main queue (main_queue.h), only while it runs.
// The stand-in's control socket (platform/sim) produces them: {"op":"reopen"} and
// {"op":"menu","tag":N} ({"op":"menu"} without a tag: an action without a sender). Without the
// stand-in there is no status item or window yet, so no event ever comes.
#pragma once

#include <cstdint>
#include <optional>

namespace kesu::platform::application {

class Delegate {
 public:
  virtual ~Delegate() = default;
  // The user opened the running application again; the answer tells the system whether to do
  // its own reopen work.
  virtual bool should_handle_reopen(bool has_visible_windows) = 0;
  // An item's action: the sender's tag, or none when the action came without a sender.
  virtual void menu_action(std::optional<std::int64_t> sender_tag) = 0;
};

// No Dock icon and no main menu.
void set_activation_policy_accessory();
// The delegate that receives the events from now on; it must outlive the process's event loop.
void set_delegate(Delegate* delegate);

}  // namespace kesu::platform::application
