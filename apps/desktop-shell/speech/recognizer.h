// Streaming recognition: the microphone cut into 100 ms chunks of 16 kHz float samples by the
// capture callback, and the recogniser the voice engine feeds them to, which reports changed
// hypotheses as partials (at most one per 100 ms) and a final utterance at an endpoint.
//
//   SpeechSetup setup = SpeechSetup::of_process(audio_input::open_pulse_input...);
//   auto recognizer = open_local_recognizer(setup, stop, wake);  // verifies, loads, creates
//   recognizer.value()->renew_stream(); recognizer.value()->start_capture();
//   auto outcome = recognizer.value()->recognition_pass(partial, push_partial, stop);
//
// The capture callback runs on the audio thread; everything else on the voice engine thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desktop-shell/speech/assets.h"
#include "desktop-shell/speech/engine.h"
#include "desktop-shell/speech/runtime.h"
#include "platform/audio_input.h"

namespace kesu::desktop_shell::speech {

// Where and how the speech side finds and checks its files; tests and tools name their own.
struct SpeechSetup {
  SpeechPlaces places;
  std::string manifest{embedded_asset_manifest()};
  std::optional<std::filesystem::path> cache = verify_cache_path();
  ImageNames images = loaded_image_names;
};

struct CaptureChunk {
  std::vector<float> samples;  // each in -1.0 to 1.0
  std::uint32_t sample_rate = 16000;
  bool gap = false;  // older chunks were dropped just before this one
};

// Shared by the capture callback and the engine thread.
struct CaptureShared {
  static constexpr std::size_t kMaxChunks = 16;
  std::mutex queue_mutex;
  std::deque<CaptureChunk> queue;
  std::mutex notifier_mutex;
  std::shared_ptr<WakeSignal> notifier;
  std::atomic<bool> running{false};
};

// One captured buffer: 4 to 6400 bytes become a chunk (non-finite samples 0.0, the rest clamped),
// the oldest of 16 queued chunks dropped, and the notifier's audio bit raised.
void capture_callback(CaptureShared& shared, std::span<const std::byte> buffer);

// The capture queue over the platform's audio input.
class AudioCapture {
 public:
  // "microphone_unavailable" when the input cannot be opened.
  static std::expected<std::unique_ptr<AudioCapture>, Code> open(
      const platform::audio_input::InputOpener& opener);
  ~AudioCapture();
  [[nodiscard]] std::optional<Code> start_capture();
  void stop_capture();
  [[nodiscard]] std::optional<CaptureChunk> pop_chunk();
  void set_notifier(std::shared_ptr<WakeSignal> wake);

 private:
  AudioCapture() = default;
  std::shared_ptr<CaptureShared> shared_ = std::make_shared<CaptureShared>();
  std::unique_ptr<platform::audio_input::AudioInput> input_;
};

struct RecognitionStep {
  std::string text;
  bool endpoint = false;
};

class SherpaRecognizer final : public LocalRecognizer {
 public:
  SherpaRecognizer(std::unique_ptr<RecognizerRuntime> runtime,
                   std::unique_ptr<AudioCapture> capture)
      : runtime_(std::move(runtime)), capture_(std::move(capture)) {}
  ~SherpaRecognizer() override;

  std::optional<Code> renew_stream() override;
  std::optional<Code> start_capture() override { return capture_->start_capture(); }
  std::optional<Code> stop_capture() override {
    capture_->stop_capture();
    return std::nullopt;
  }
  std::optional<Code> reset_stream() override;
  RecognitionOutcome recognition_pass(PartialState& partial,
                                      const std::function<void(std::string)>& push_partial,
                                      const StopFlag& stop) override;

  [[nodiscard]] std::expected<RecognitionStep, Code> accept_chunk(const CaptureChunk& chunk,
                                                                  const StopFlag& stop);
  [[nodiscard]] AudioCapture& capture() { return *capture_; }

 private:
  std::unique_ptr<RecognizerRuntime> runtime_;
  std::unique_ptr<AudioCapture> capture_;
};

// Verifies the recognition files, loads the runtime, creates the recogniser and its stream and
// opens the capture (not started); the capture wakes `wake` with its audio bit.
[[nodiscard]] std::expected<std::unique_ptr<SherpaRecognizer>, Code> open_local_recognizer(
    const SpeechSetup& setup, const platform::audio_input::InputOpener& opener,
    const StopFlag& stop, std::shared_ptr<WakeSignal> wake);

}  // namespace kesu::desktop_shell::speech
