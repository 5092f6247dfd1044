// Deferred window operations: a callback of the toolkit that arrives while a main-thread
// operation holds the application state (inside a nested loop of an alert, a menu or a drag)
// must not borrow it again, so it leaves one of these in the main thread's queue
// (MainThread::post_deferred) and the holder asks for a run of the queue when it lets go.
#pragma once

#include <cstdint>

namespace kesu::desktop_shell {

struct DeferredUiOp {
  enum class Kind : std::uint8_t {
    drain_again = 0,        // the UI event drain, once more
    show_status_menu = 1,   //
    show_chat = 2,          // show_chat_and_focus
    hide_chat = 3,          // the chat window's close button
    miniaturized = 4,       //
    deminiaturized = 5,     //
    resigned_key = 6,       //
    toggle_orb = 7,         // a global hot key but the ambient one
    toggle_ambient = 8,     // the ambient mode's hot key
    menu_command = 9,       // with `tag`
    screens_changed = 10,   // fit the orb panel, then the chat window
    save_orb_position = 11  // after a drag
  };
  Kind kind = Kind::drain_again;
  std::uint64_t tag = 0;  // kind 9 only
  bool operator==(const DeferredUiOp&) const = default;
};

}  // namespace kesu::desktop_shell
