// The system voice: espeak-ng's Mandarin voice, synthesised on espeak-ng's own thread and played
// through an audio output. The engine's selector falls back to it when local synthesis is
// unavailable.
//
//   auto voice = open_system_voice(pulse_audio_opener());   // or a WAV sink's opener
//   voice.value()->set_notifier(wake);                      // bit 4 when an utterance ends
//   voice.value()->speak("你好");
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop-shell/speech/output.h"
#include "platform/audio_output.h"

namespace kesu::desktop_shell::speech {

// One voice under one of the languages it declares; a voice appears once per language.
struct VoiceEntry {
  std::string name;
  std::string language;
};

// "zh-CN" when a voice has it, else the first language beginning with "zh" (ASCII case ignored);
// none when no voice speaks Chinese.
[[nodiscard]] std::optional<std::size_t> choose_chinese_voice(
    const std::vector<VoiceEntry>& voices);

using AudioOpener =
    std::function<std::expected<std::unique_ptr<platform::audio_output::AudioOutput>, std::string>(
        unsigned rate)>;

// The sound server's output.
[[nodiscard]] AudioOpener pulse_audio_opener();

// "tts_unavailable" without espeak-ng or an audio output, "chinese_tts_missing" without a
// Chinese voice.
[[nodiscard]] std::expected<std::unique_ptr<SpeechOutput>, Code> open_system_voice(
    AudioOpener open_audio);

}  // namespace kesu::desktop_shell::speech
