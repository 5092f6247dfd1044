// The main thread's side of the voice: starting, steering and giving up the voice engine
// (operations.h declares those operations), and turning the engine's queued events into page
// events when VoiceEventsReady arrives.
//
// Main thread only, with the state borrowed.
#pragma once

#include "desktop-shell/app/app_state.h"

namespace kesu::desktop_shell {

// The queued events of the running engine: those of another run are dropped.
void handle_voice_events(AppState& state);

}  // namespace kesu::desktop_shell
