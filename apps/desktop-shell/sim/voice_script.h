// The headless driver's voice: an engine whose recogniser hears what the script says and whose
// system voice (espeak-ng's, as in the shell) plays into the WAV stand-in on the script's clock.
// Local synthesis stays without its assets, as the shipped manifest leaves it.
//
//   auto voice = std::make_shared<SimVoice>("out.wav");
//   state.voice_engine_parts = [voice] { return voice->parts(); };
//   voice->hear({RecognitionOutcome::Kind::nothing, "今天"});   // a partial at the next pass
//   voice->play(50ms);                                          // the sink plays what is queued
//
// One sink serves every engine of the run, so its file holds all that was played, in order.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "desktop-shell/speech/engine.h"

namespace kesu::desktop_shell::sim {

class SimVoice {
 public:
  explicit SimVoice(std::filesystem::path wav);
  ~SimVoice();

  // Any number of engines, one after another.
  [[nodiscard]] speech::VoiceEngineParts parts();
  // What the recogniser's next pass reports: a partial (Kind::nothing with its text), a final
  // utterance or a failure's code. Wakes a listening engine as captured audio would.
  void hear(speech::RecognitionOutcome outcome);
  // Moves the sink's clock: it plays what falls within `delay` and returns those buffers.
  void play(std::chrono::milliseconds delay);

  struct Shared;  // what the engines' parts and the driver share

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace kesu::desktop_shell::sim
