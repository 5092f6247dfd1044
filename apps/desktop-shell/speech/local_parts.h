// The voice engine's parts with the speech runtime: the streaming recogniser on the microphone
// and local synthesis, each verified and loaded from the bundle when the engine first needs it,
// with the system voice as the fallback of replies.
//
//   auto parts = local_engine_parts(SpeechSetup{}, mic_opener, speaker_opener, system_voice);
//   start_voice_engine_thread(std::move(link), std::move(parts));
#pragma once

#include "desktop-shell/speech/engine.h"
#include "desktop-shell/speech/local_speech.h"
#include "desktop-shell/speech/recognizer.h"

namespace kesu::desktop_shell::speech {

[[nodiscard]] VoiceEngineParts local_engine_parts(SpeechSetup setup,
                                                  platform::audio_input::InputOpener microphone,
                                                  AudioOpener speaker, OutputOpener system_voice,
                                                  LocalSpeechOptions options = {});

// The microphone of the sound server.
[[nodiscard]] platform::audio_input::InputOpener pulse_input_opener();

}  // namespace kesu::desktop_shell::speech
