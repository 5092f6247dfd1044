// The voice engine: the one thread that does all speech work while voice is on. It listens with
// the streaming recogniser and speaks replies through the speech output selector, both opened
// lazily on its own thread, and answers the main thread only through its event queue.
//
//   auto [link, handle] = make_voice_link(run, notifier);
//   auto thread = start_voice_engine_thread(std::move(link), default_engine_parts());
//   handle.mailbox->push(Listen{});
//   close_voice_engine(handle);          // the engine ends by itself at its next pass
//
// Engine thread only, apart from the start.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "desktop-shell/speech/link.h"
#include "desktop-shell/speech/output.h"

namespace kesu::desktop_shell::speech {

// The recogniser's partial bookkeeping, kept by the engine across passes.
struct PartialState {
  std::string last_text;
  std::chrono::steady_clock::time_point timer;
};

struct RecognitionOutcome {
  enum class Kind { nothing, final_text, failed };
  Kind kind = Kind::nothing;
  std::string value;  // the utterance's text, or the failure's code
};

class LocalRecognizer {
 public:
  virtual ~LocalRecognizer() = default;
  virtual std::optional<Code> renew_stream() = 0;
  virtual std::optional<Code> start_capture() = 0;
  virtual std::optional<Code> stop_capture() = 0;
  virtual std::optional<Code> reset_stream() = 0;
  // Feeds the captured audio; partials go through `push_partial`.
  virtual RecognitionOutcome recognition_pass(PartialState& partial,
                                              const std::function<void(std::string)>& push_partial,
                                              const StopFlag& stop) = 0;
};

// How the engine opens its heavy resources; tests give scripted ones.
struct VoiceEngineParts {
  std::function<std::expected<std::unique_ptr<LocalRecognizer>, Code>(
      const StopFlag& stop, std::shared_ptr<WakeSignal> audio_notifier)>
      open_local_recognizer;
  std::function<std::expected<std::unique_ptr<SpeechOutput>, Code>(const StopFlag& stop)>
      open_local_speech;
  OutputOpener open_system_voice;
};

// Recognition and local synthesis without their assets; replies go to `system_voice`.
[[nodiscard]] VoiceEngineParts engine_parts_without_assets(OutputOpener system_voice);

// The thread body; returns when the engine ends.
void voice_engine_thread(VoiceEngineLink link, VoiceEngineParts parts);

// Starts the body on a thread named "vaxo-local-voic" (the system keeps 15 bytes of
// "vaxo-local-voice"); none when the thread cannot be started.
[[nodiscard]] std::optional<std::thread> start_voice_engine_thread(VoiceEngineLink link,
                                                                   VoiceEngineParts parts);

}  // namespace kesu::desktop_shell::speech
