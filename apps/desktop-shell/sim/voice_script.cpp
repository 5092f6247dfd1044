#include "desktop-shell/sim/voice_script.h"

#include <deque>
#include <mutex>
#include <utility>

#include "desktop-shell/speech/system_voice.h"
#include "platform/audio_output.h"

namespace kesu::desktop_shell::sim {

namespace ao = platform::audio_output;
using speech::Code;
using speech::RecognitionOutcome;

struct SimVoice::Shared {
  explicit Shared(std::filesystem::path p) : path(std::move(p)) {}

  std::filesystem::path path;
  std::mutex mutex;
  std::shared_ptr<ao::WavSink> sink;  // made at the first reply, at espeak-ng's rate
  std::deque<RecognitionOutcome> heard;
  std::shared_ptr<speech::WakeSignal> audio;  // the listening engine's
};

namespace {

// An engine's output: the run's one sink, which outlives the engine.
class SinkOutput final : public ao::AudioOutput {
 public:
  explicit SinkOutput(std::shared_ptr<ao::WavSink> sink) : sink_(std::move(sink)) {}
  bool enqueue(ao::Samples samples, ao::Returned returned) override {
    return sink_->enqueue(std::move(samples), std::move(returned));
  }
  void stop() override { sink_->stop(); }

 private:
  std::shared_ptr<ao::WavSink> sink_;
};

class ScriptedRecognizer final : public speech::LocalRecognizer {
 public:
  explicit ScriptedRecognizer(std::shared_ptr<SimVoice::Shared> shared)
      : shared_(std::move(shared)) {}
  std::optional<Code> renew_stream() override { return std::nullopt; }
  std::optional<Code> start_capture() override { return std::nullopt; }
  std::optional<Code> stop_capture() override { return std::nullopt; }
  std::optional<Code> reset_stream() override { return std::nullopt; }

  // One outcome per pass, as one chunk of audio would give; more wake the engine again.
  RecognitionOutcome recognition_pass(speech::PartialState&,
                                      const std::function<void(std::string)>& push_partial,
                                      const speech::StopFlag&) override {
    RecognitionOutcome outcome;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->heard.empty()) return {};
      outcome = std::move(shared_->heard.front());
      shared_->heard.pop_front();
      if (!shared_->heard.empty() && shared_->audio) {
        shared_->audio->raise(speech::WakeSignal::kAudio);
      }
    }
    if (outcome.kind == RecognitionOutcome::Kind::nothing) push_partial(outcome.value);
    return outcome;
  }

 private:
  std::shared_ptr<SimVoice::Shared> shared_;
};

}  // namespace

SimVoice::SimVoice(std::filesystem::path wav) : shared_(std::make_shared<Shared>(std::move(wav))) {}

SimVoice::~SimVoice() = default;

speech::VoiceEngineParts SimVoice::parts() {
  auto shared = shared_;
  auto parts = speech::engine_parts_without_assets([shared] {
    return speech::open_system_voice(
        [shared](unsigned rate)
            -> std::expected<std::unique_ptr<ao::AudioOutput>, std::string> {
          std::lock_guard lock(shared->mutex);
          if (!shared->sink) shared->sink = std::make_shared<ao::WavSink>(shared->path, rate);
          return std::make_unique<SinkOutput>(shared->sink);
        });
  });
  parts.open_local_recognizer =
      [shared](const speech::StopFlag&, std::shared_ptr<speech::WakeSignal> audio)
      -> std::expected<std::unique_ptr<speech::LocalRecognizer>, Code> {
    std::lock_guard lock(shared->mutex);
    shared->audio = std::move(audio);
    return std::make_unique<ScriptedRecognizer>(shared);
  };
  return parts;
}

void SimVoice::hear(RecognitionOutcome outcome) {
  std::lock_guard lock(shared_->mutex);
  shared_->heard.push_back(std::move(outcome));
  if (shared_->audio) shared_->audio->raise(speech::WakeSignal::kAudio);
}

void SimVoice::play(std::chrono::milliseconds delay) {
  std::shared_ptr<ao::WavSink> sink;
  {
    std::lock_guard lock(shared_->mutex);
    sink = shared_->sink;
  }
  // Outside the lock: what the sink returns may reach the engine's callbacks.
  if (sink) sink->advance(delay);
}

}  // namespace kesu::desktop_shell::sim
