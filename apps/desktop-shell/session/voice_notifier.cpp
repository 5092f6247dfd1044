#include "desktop-shell/session/voice_notifier.h"

namespace kesu::desktop_shell::session {

std::function<void()> voice_events_notifier(const UiSender& sender) {
  return [sender] { post_to_main(sender, UiEvent{ui_events::VoiceEventsReady{}}); };
}

}  // namespace kesu::desktop_shell::session
