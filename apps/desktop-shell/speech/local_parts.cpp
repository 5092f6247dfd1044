#include "desktop-shell/speech/local_parts.h"

#include <utility>

namespace kesu::desktop_shell::speech {

VoiceEngineParts local_engine_parts(SpeechSetup setup,
                                    platform::audio_input::InputOpener microphone,
                                    AudioOpener speaker, OutputOpener system_voice,
                                    LocalSpeechOptions options) {
  auto shared_setup = std::make_shared<const SpeechSetup>(std::move(setup));
  VoiceEngineParts parts;
  parts.open_local_recognizer =
      [shared_setup, microphone = std::move(microphone)](
          const StopFlag& stop,
          std::shared_ptr<WakeSignal> wake) -> std::expected<std::unique_ptr<LocalRecognizer>, Code> {
    auto opened = open_local_recognizer(*shared_setup, microphone, stop, std::move(wake));
    if (!opened) return std::unexpected(opened.error());
    return std::unique_ptr<LocalRecognizer>(std::move(*opened));
  };
  parts.open_local_speech =
      [shared_setup, speaker = std::move(speaker),
       options](const StopFlag& stop) -> std::expected<std::unique_ptr<SpeechOutput>, Code> {
    auto opened = open_local_speech(*shared_setup, speaker, stop, options);
    if (!opened) return std::unexpected(opened.error());
    return std::unique_ptr<SpeechOutput>(std::move(*opened));
  };
  parts.open_system_voice = std::move(system_voice);
  return parts;
}

platform::audio_input::InputOpener pulse_input_opener() {
  return [](platform::audio_input::Delivered deliver) {
    return platform::audio_input::open_pulse_input(std::move(deliver), "kesu-desktop-shell");
  };
}

}  // namespace kesu::desktop_shell::speech
