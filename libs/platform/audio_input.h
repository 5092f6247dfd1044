// Audio input: the default microphone as 16 kHz mono 32-bit float samples, handed over in buffers
// of at most 6,400 bytes (100 ms) on the capture's own thread, between start() and stop().
//
//   auto mic = audio_input::open_pulse_input(deliver, "kesu-desktop-shell");   // real
//   audio_input::FixtureInput fixture(deliver);                                // stand-in
//   mic.value()->start();
//
// The real input is a libpulse record stream (linux/pulse/); the stand-in hands over the samples
// a test gives it in 100 ms buffers as the test moves its clock, and can be told to fail.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kesu::platform::audio_input {

inline constexpr unsigned kRate = 16000;
inline constexpr std::size_t kBufferBytes = 6400;

// Receives each captured buffer's bytes (float32, native order); any thread.
using Delivered = std::function<void(std::span<const std::byte>)>;

class AudioInput {
 public:
  virtual ~AudioInput() = default;
  // False when capture cannot start.
  [[nodiscard]] virtual bool start() = 0;
  // Stops at once; buffers in flight are dropped.
  virtual void stop() = 0;
};

using InputOpener =
    std::function<std::expected<std::unique_ptr<AudioInput>, std::string>(Delivered)>;

// The sound server's default source through libpulse; the error is the server's text.
[[nodiscard]] std::expected<std::unique_ptr<AudioInput>, std::string> open_pulse_input(
    Delivered deliver, std::string_view application_name);

// The stand-in. Samples given with feed() are delivered in buffers of 1,600 samples as
// advance() moves the clock (100 ms per buffer), on the caller's thread; deliver_raw() hands over
// any bytes at once.
class FixtureInput final : public AudioInput {
 public:
  explicit FixtureInput(Delivered deliver) : deliver_(std::move(deliver)) {}
  bool start() override;
  void stop() override;

  void set_fail_start(bool fail);
  void feed(std::span<const float> samples);
  // Delivers what falls within `delay`; nothing while stopped.
  void advance(std::chrono::milliseconds delay);
  void deliver_raw(std::span<const std::byte> bytes);
  [[nodiscard]] bool running();

 private:
  Delivered deliver_;
  std::mutex mutex_;
  std::vector<float> waiting_;
  bool running_ = false;
  bool fail_start_ = false;
};

}  // namespace kesu::platform::audio_input
