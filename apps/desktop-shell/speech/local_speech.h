// Local speech output: replies synthesised by the speech runtime on the worker thread
// "vaxo-local-tts" and played through an audio output as each chunk arrives. `speak` never
// blocks: a newer reply or a cancel supersedes everything queued before it at the next chunk
// boundary, and a watchdog reports an output that stops making progress.
//
//   auto local = open_local_speech(setup, audio_opener, stop);   // verifies, loads, starts worker
//   local.value()->set_notifier(wake);       // the mailbox bit when a reply is done
//   local.value()->speak("你好");  ...  local.value()->poll();
//
// The engine thread calls the output; the worker and the audio output's thread share its state.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "desktop-shell/speech/output.h"
#include "desktop-shell/speech/recognizer.h"
#include "desktop-shell/speech/runtime.h"
#include "desktop-shell/speech/system_voice.h"
#include "platform/audio_output.h"

namespace kesu::desktop_shell::speech {

// A sample as played: not finite 0; else clamped to -1..1, times 32767, nearest, halves away
// from zero.
[[nodiscard]] std::int16_t pcm16_of(float sample);
// A synthesised sample before playing: times 3, then a soft knee above 0.8 that stays below 0.95.
[[nodiscard]] float shape_sample(float sample);

// The audio output with its count of buffers enqueued and not yet returned.
class AudioPlayer {
 public:
  static constexpr std::size_t kMaxPending = 255;
  AudioPlayer(std::unique_ptr<platform::audio_output::AudioOutput> output,
              std::shared_ptr<SpeechWakeCounter> counter)
      : output_(std::move(output)), counter_(std::move(counter)) {}
  ~AudioPlayer();
  // "voice_audio_capacity_exceeded" (over 1073741823 samples or 255 buffers pending),
  // "tts_failed".
  [[nodiscard]] std::optional<Code> play(std::span<const float> samples);
  [[nodiscard]] bool is_idle() const { return pending() == 0; }
  [[nodiscard]] std::int64_t pending() const { return pending_->load(); }
  void stop();
  [[nodiscard]] const std::shared_ptr<SpeechWakeCounter>& wake_counter() const { return counter_; }

 private:
  std::unique_ptr<platform::audio_output::AudioOutput> output_;
  std::shared_ptr<SpeechWakeCounter> counter_;
  std::shared_ptr<std::atomic<std::int64_t>> pending_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
  bool started_ = false;
};

// The worker's watchdog of one reply: the buffers queued and not yet known played, and when the
// output last made progress.
class PlaybackTracker {
 public:
  using Clock = std::chrono::steady_clock;
  PlaybackTracker(std::uint32_t rate, std::chrono::milliseconds slack, Clock::time_point now)
      : rate_(rate == 0 ? 1 : rate), slack_(slack), base_(now) {}
  void update(std::int64_t pending, Clock::time_point now);
  // After a buffer of `samples` was queued and `pending` are now waiting.
  void queued(std::size_t samples, std::int64_t pending, Clock::time_point now);
  [[nodiscard]] Clock::time_point deadline() const;

 private:
  double rate_;
  std::chrono::milliseconds slack_;
  Clock::time_point base_;
  std::deque<double> durations_;  // seconds, oldest first
  std::int64_t last_pending_ = 0;
  bool backlog_ = false;
};

struct LocalSpeechOptions {
  std::chrono::milliseconds slack{15000};
};

class LocalSpeechOutput final : public SpeechOutput {
 public:
  // Starts the worker; "tts_unavailable" when it cannot be started.
  static std::expected<std::unique_ptr<LocalSpeechOutput>, Code> start(
      std::unique_ptr<SynthesizerRuntime> runtime, std::unique_ptr<AudioPlayer> player,
      LocalSpeechOptions options = {});
  ~LocalSpeechOutput() override;

  std::optional<Code> speak(std::string_view text) override;
  PollResult poll() override;
  void stop() override { cancel(); }
  void set_notifier(std::shared_ptr<WakeSignal> wake) override;
  [[nodiscard]] bool audio_started() const override;

  struct Shared;

 private:
  explicit LocalSpeechOutput(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void cancel();
  std::shared_ptr<Shared> shared_;
  std::thread worker_;
};

// Verifies the synthesis files, loads the synthesis runtime (threads: half the machine's, 2 to 4)
// and opens the audio output at its rate. Codes of loading, "tts_playback_unavailable",
// "tts_unavailable", "voice_cancelled".
[[nodiscard]] std::expected<std::unique_ptr<LocalSpeechOutput>, Code> open_local_speech(
    const SpeechSetup& setup, const AudioOpener& open_audio, const StopFlag& stop,
    LocalSpeechOptions options = {});

}  // namespace kesu::desktop_shell::speech
