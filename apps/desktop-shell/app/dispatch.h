// The main thread's one handler of every UiEvent the drain takes out: page messages (tags 0 to
// 67) go to the page-message dispatch, which first checks which page may send the kind; native
// events (68 to 87) to their handlers. Results that carry an older generation than the state's
// current one are dropped without effect, so answers to work started before the chat page last
// became ready never reach the new page.
//
//   main->set_dispatch(main_thread_dispatch);
//
// Main thread only, with the state borrowed.
#pragma once

#include <cstddef>

#include "desktop-shell/app/app_state.h"
#include "desktop-shell/app/main_thread.h"
#include "desktop-shell/app/ui_event.h"

namespace kesu::desktop_shell {

void main_thread_dispatch(MainThread& main, AppState& state, UiEvent event);

// The page-message dispatch alone.
void dispatch_page_message(MainThread& main, AppState& state, const Message& message,
                           bool from_orb);

// Whether a message of this kind from this page is handled at all (the orb's resize only while
// its page is active; the orb's resume only while a trusted companion is shown).
[[nodiscard]] bool page_may_send(const AppState& state, std::size_t kind, bool from_orb);

}  // namespace kesu::desktop_shell
