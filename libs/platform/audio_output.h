// Audio output: signed 16-bit mono samples at a given rate, in buffers the caller hands over.
// Each buffer's `returned` callback runs exactly once, on any thread: when the sound server has
// played past it, or when stop() dropped it. The output starts on the first buffer and stop()
// silences it at once and resets it, so the next buffer starts anew.
//
//   auto out = audio_output::open_pulse_output(22050, "kesu-desktop-shell");   // real
//   audio_output::WavSink sink(path, 22050);                                    // stand-in
//   out->enqueue(std::move(samples), [] { /* played */ });
//
// The real output is libpulse's (linux/pulse/); the stand-in writes what it plays to a WAV file
// on its own test clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kesu::platform::audio_output {

using Samples = std::vector<std::int16_t>;
using Returned = std::function<void()>;

class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  // False (and `returned` run at once) when the output has failed.
  virtual bool enqueue(Samples samples, Returned returned) = 0;
  virtual void stop() = 0;
};

// The sound server through libpulse; "tts_unavailable"-worthy failures give the server's error
// text.
[[nodiscard]] std::expected<std::unique_ptr<AudioOutput>, std::string> open_pulse_output(
    unsigned rate, std::string_view application_name);

// The stand-in: plays on a clock that moves only by advance(), writes what it played to a WAV
// file (rewritten whole after each advance, so it is complete at any moment), and in stall mode
// plays nothing and returns nothing.
class WavSink final : public AudioOutput {
 public:
  WavSink(std::filesystem::path path, unsigned rate);
  ~WavSink() override;
  bool enqueue(Samples samples, Returned returned) override;
  void stop() override;

  void set_stalled(bool stalled);
  // Plays what falls within `delay`; returns the buffers played through.
  void advance(std::chrono::milliseconds delay);
  // Whether buffers wait to be played.
  [[nodiscard]] bool playing();

 private:
  void write_file();

  std::filesystem::path path_;
  unsigned rate_;
  std::mutex mutex_;
  struct Pending {
    Samples samples;
    std::size_t played = 0;
    Returned returned;
  };
  std::deque<Pending> pending_;
  Samples written_;
  bool stalled_ = false;
};

}  // namespace kesu::platform::audio_output
