// What the voice engine speaks through: one speech output (local synthesis or the system voice),
// and the selector that speaks with the local output and falls back to the system voice.
//
//   SpeechOutputSelector selector(std::move(local), open_system_voice);
//   selector.set_notifier(wake);
//   if (auto code = selector.speak("你好")) ...;   // refused
//   selector.poll();                             // busy, finished or a code, after each wake-up
//
// Engine thread only; an output's end of speech reaches the engine through the notifier.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop-shell/speech/link.h"

namespace kesu::desktop_shell::speech {

using Code = std::string;

// busy: speech goes on; not busy and no code: finished; a code: the output failed.
struct PollResult {
  bool busy = false;
  std::optional<Code> code;
};

class SpeechOutput {
 public:
  virtual ~SpeechOutput() = default;
  // Starts speaking the text, stopping what was spoken; a code when refused.
  virtual std::optional<Code> speak(std::string_view text) = 0;
  virtual PollResult poll() = 0;
  virtual void stop() = 0;
  virtual void set_notifier(std::shared_ptr<WakeSignal> wake) = 0;
  // Whether audio of the current reply reached the output (after which it is not replayed).
  [[nodiscard]] virtual bool audio_started() const { return false; }
};

using OutputOpener = std::function<std::expected<std::unique_ptr<SpeechOutput>, Code>()>;

// Replies are 1 to 16384 bytes without a NUL byte.
[[nodiscard]] bool reply_text_acceptable(std::string_view text);
inline constexpr std::size_t kMaxReplyBytes = 16384;

class SpeechOutputSelector {
 public:
  // With the local output as primary, or without one: then `first_error` is why, and the
  // fallback is opened at once (a failure is the factory's code).
  static std::expected<std::unique_ptr<SpeechOutputSelector>, Code> create(
      std::unique_ptr<SpeechOutput> primary, std::optional<Code> first_error,
      OutputOpener open_fallback);

  void set_notifier(std::shared_ptr<WakeSignal> wake);
  std::optional<Code> speak(std::string_view text);
  PollResult poll();
  void stop_all();
  [[nodiscard]] std::optional<Code> take_first_error() { return std::exchange(first_error_, {}); }

 private:
  enum class State { idle, primary, fallback };
  SpeechOutputSelector(std::unique_ptr<SpeechOutput> primary, OutputOpener open_fallback)
      : primary_(std::move(primary)), open_fallback_(std::move(open_fallback)) {}
  // Drops the failed primary, keeps its code and makes sure a fallback exists.
  std::optional<Code> give_up_primary(Code code);

  std::unique_ptr<SpeechOutput> primary_;
  std::unique_ptr<SpeechOutput> fallback_;
  OutputOpener open_fallback_;
  std::optional<Code> first_error_;
  std::shared_ptr<WakeSignal> notifier_;
  std::string kept_text_;
  State state_ = State::idle;
};

}  // namespace kesu::desktop_shell::speech
