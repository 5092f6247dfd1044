// The voice engine's notifier: each call posts VoiceEventsReady to the main thread.
//
//   auto notify = voice_events_notifier(sender);   // handed to the voice engine
#pragma once

#include <functional>

#include "desktop-shell/app/ui_event.h"

namespace kesu::desktop_shell::session {

[[nodiscard]] std::function<void()> voice_events_notifier(const UiSender& sender);

}  // namespace kesu::desktop_shell::session
