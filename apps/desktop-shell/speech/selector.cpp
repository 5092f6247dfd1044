#include <utility>

#include "desktop-shell/speech/output.h"

namespace kesu::desktop_shell::speech {

bool reply_text_acceptable(std::string_view text) {
  return !text.empty() && text.size() <= kMaxReplyBytes &&
         text.find('\0') == std::string_view::npos;
}

std::expected<std::unique_ptr<SpeechOutputSelector>, Code> SpeechOutputSelector::create(
    std::unique_ptr<SpeechOutput> primary, std::optional<Code> first_error,
    OutputOpener open_fallback) {
  std::unique_ptr<SpeechOutputSelector> selector(
      new SpeechOutputSelector(std::move(primary), std::move(open_fallback)));
  if (!selector->primary_) {
    auto fallback = selector->open_fallback_();
    if (!fallback) return std::unexpected(fallback.error());
    selector->fallback_ = std::move(*fallback);
    selector->first_error_ = std::move(first_error);
  }
  return selector;
}

void SpeechOutputSelector::set_notifier(std::shared_ptr<WakeSignal> wake) {
  notifier_ = std::move(wake);
  if (primary_) primary_->set_notifier(notifier_);
  if (fallback_) fallback_->set_notifier(notifier_);
}

std::optional<Code> SpeechOutputSelector::give_up_primary(Code code) {
  primary_->stop();
  primary_.reset();
  if (!first_error_) first_error_ = std::move(code);
  if (!fallback_) {
    auto fallback = open_fallback_();
    if (!fallback) return fallback.error();
    fallback_ = std::move(*fallback);
    if (notifier_) fallback_->set_notifier(notifier_);
  }
  return std::nullopt;
}

std::optional<Code> SpeechOutputSelector::speak(std::string_view text) {
  if (!reply_text_acceptable(text)) return "voice_text_capacity_exceeded";
  if (primary_) {
    auto code = primary_->speak(text);
    if (!code) {
      state_ = State::primary;
      kept_text_.assign(text);
      return std::nullopt;
    }
    if (auto failed = give_up_primary(std::move(*code))) return failed;
  } else if (!fallback_) {
    return "tts_failed";
  }
  if (auto code = fallback_->speak(text)) return code;
  state_ = State::fallback;
  return std::nullopt;
}

PollResult SpeechOutputSelector::poll() {
  switch (state_) {
    case State::idle:
      return {};
    case State::primary: {
      if (!primary_) return PollResult{false, "tts_failed"};
      auto result = primary_->poll();
      if (!result.code) return result;
      const bool heard = primary_->audio_started();
      if (auto failed = give_up_primary(std::move(*result.code))) return PollResult{false, failed};
      if (heard) {
        // Part of the reply was heard: replaying it from the start would repeat it.
        state_ = State::idle;
        return {};
      }
      if (auto code = fallback_->speak(kept_text_)) return PollResult{false, code};
      state_ = State::fallback;
      return PollResult{true, std::nullopt};
    }
    case State::fallback:
      if (!fallback_) return PollResult{false, "tts_failed"};
      return fallback_->poll();
  }
  return {};
}

void SpeechOutputSelector::stop_all() {
  if (primary_) primary_->stop();
  if (fallback_) fallback_->stop();
  state_ = State::idle;
}

}  // namespace kesu::desktop_shell::speech
