#include "desktop-shell/speech/engine.h"

#include <pthread.h>

#include <cstdint>
#include <system_error>
#include <utility>

namespace kesu::desktop_shell::speech {
namespace {

constexpr std::uint64_t kMaxUtterance = 9007199254740991;  // 2^53 - 1: pages read numbers

enum class Mode { ready, listening, paused, waiting, speaking };

class Engine {
 public:
  Engine(VoiceEngineLink& link, VoiceEngineParts& parts) : link_(link), parts_(parts) {}

  // Runs until the stop flag or a failure; the code the engine ends with, if any.
  std::optional<Code> run() {
    partial_.timer = std::chrono::steady_clock::now();
    status("ready");
    for (bool first = true;; first = false) {
      if (!first && link_.stop->load()) return std::nullopt;
      if (auto end = pass()) return end;
    }
  }

  void teardown(const std::optional<Code>& end) {
    partial_.last_text.clear();
    selector_.reset();
    recognizer_.reset();
    if (end && *end != "voice_cancelled" && !link_.stop->load()) status("unavailable", *end);
  }

 private:
  void status(std::string state, std::string code = {}) {
    link_.events->push(StatusEvent{link_.generation, std::move(state), std::move(code)});
  }
  WakeSignal& wake() { return *link_.mailbox->wake(); }

  std::optional<Code> pass() {
    const std::uint8_t bits = wake().wait_take();
    const bool cancelled = link_.mailbox->take_cancel_speech();
    // The command is taken before the cancel's "ready" goes out: a reply the page sends on that
    // "ready" is a new one, spoken on the next pass, not silenced with the cancel.
    Mailbox::Taken taken;
    if (bits & WakeSignal::kMailbox) {
      taken = link_.mailbox->take();
      if (taken.more) wake().raise(WakeSignal::kMailbox);
    }
    if (cancelled && selector_) {
      selector_->stop_all();
      if (mode_ == Mode::speaking) {
        status("ready");
        mode_ = Mode::ready;
      }
    }
    if (taken.command) {
      bool next_pass = false;
      auto end = std::visit([&](auto& command) { return handle(command, cancelled, next_pass); },
                            *taken.command);
      if (end) return end;
      if (next_pass) return std::nullopt;
    }
    if ((bits & (WakeSignal::kMailbox | WakeSignal::kSystemVoice)) && mode_ == Mode::speaking) {
      const PollResult result = selector_ ? selector_->poll() : PollResult{};
      if (!result.busy) {
        status("ready", result.code ? *result.code : first_error());
        mode_ = Mode::ready;
      }
    } else if ((bits & (WakeSignal::kMailbox | WakeSignal::kAudio)) && mode_ == Mode::listening &&
               recognizer_) {
      return recognize();
    }
    return std::nullopt;
  }

  std::string first_error() { return selector_->take_first_error().value_or(""); }

  std::optional<Code> handle(Listen&, bool, bool&) {
    if (mode_ == Mode::listening || mode_ == Mode::speaking) return std::nullopt;
    if (!recognizer_) {
      status("loading");
      auto opened = parts_.open_local_recognizer(*link_.stop, link_.mailbox->wake());
      if (!opened) return opened.error();
      recognizer_ = std::move(*opened);
    }
    if (auto code = recognizer_->renew_stream()) return code;
    if (auto code = recognizer_->start_capture()) return code;
    partial_.timer = std::chrono::steady_clock::now();
    partial_.last_text.clear();
    status("listening");
    mode_ = Mode::listening;
    return std::nullopt;
  }

  std::optional<Code> handle(Pause&, bool, bool&) {
    if (mode_ != Mode::listening) return std::nullopt;
    if (auto code = recognizer_->stop_capture()) return code;
    status("paused");
    partial_.last_text.clear();
    mode_ = Mode::paused;
    return std::nullopt;
  }

  std::optional<Code> handle(Speak& speak, bool cancelled, bool& next_pass) {
    // A reply that arrives with a cancel is the one the cancel meant to silence.
    if (cancelled || mode_ == Mode::speaking) return std::nullopt;
    if (mode_ == Mode::listening) {
      if (auto code = recognizer_->stop_capture()) return code;
      partial_.last_text.clear();
    }
    if (!selector_) {
      auto local = parts_.open_local_speech(*link_.stop);
      if (!local && local.error() == "voice_cancelled") return local.error();
      auto made =
          local ? SpeechOutputSelector::create(std::move(*local), std::nullopt,
                                               parts_.open_system_voice)
                : SpeechOutputSelector::create(nullptr, local.error(), parts_.open_system_voice);
      if (!made) {
        if (made.error() == "voice_cancelled") return made.error();
        status("ready", made.error());
        mode_ = Mode::ready;
        return std::nullopt;
      }
      selector_ = std::move(*made);
    }
    if (link_.mailbox->take_cancel_speech()) {
      selector_->stop_all();
      status("ready");
      mode_ = Mode::ready;
      next_pass = true;
      return std::nullopt;
    }
    selector_->set_notifier(link_.mailbox->wake());
    if (auto code = selector_->speak(speak.text)) {
      if (*code == "voice_cancelled") return code;
      status("ready", *code);
      mode_ = Mode::ready;
      return std::nullopt;
    }
    status("speaking", first_error());
    mode_ = Mode::speaking;
    return std::nullopt;
  }

  std::optional<Code> recognize() {
    auto outcome = recognizer_->recognition_pass(
        partial_,
        [&](std::string text) {
          link_.events->push(PartialEvent{link_.generation, std::move(text)});
        },
        *link_.stop);
    switch (outcome.kind) {
      case RecognitionOutcome::Kind::nothing:
        return std::nullopt;
      case RecognitionOutcome::Kind::failed:
        return outcome.value;
      case RecognitionOutcome::Kind::final_text:
        break;
    }
    if (auto code = recognizer_->stop_capture()) return code;
    if (auto code = recognizer_->reset_stream()) return code;
    if (link_.stop->load()) return "voice_cancelled";
    if (utterance_ >= kMaxUtterance) return "voice_text_capacity_exceeded";
    ++utterance_;
    status("waiting");
    link_.events->push(FinalEvent{link_.generation, utterance_, std::move(outcome.value)});
    partial_.last_text.clear();
    mode_ = Mode::waiting;
    return std::nullopt;
  }

  VoiceEngineLink& link_;
  VoiceEngineParts& parts_;
  Mode mode_ = Mode::ready;
  std::unique_ptr<LocalRecognizer> recognizer_;
  std::unique_ptr<SpeechOutputSelector> selector_;
  std::uint64_t utterance_ = 0;
  PartialState partial_;
};

}  // namespace

VoiceEngineParts engine_parts_without_assets(OutputOpener system_voice) {
  VoiceEngineParts parts;
  parts.open_local_recognizer =
      [](const StopFlag&,
         std::shared_ptr<WakeSignal>) -> std::expected<std::unique_ptr<LocalRecognizer>, Code> {
    return std::unexpected("speech_assets_missing");
  };
  parts.open_local_speech =
      [](const StopFlag&) -> std::expected<std::unique_ptr<SpeechOutput>, Code> {
    return std::unexpected("tts_assets_missing");
  };
  parts.open_system_voice = std::move(system_voice);
  return parts;
}

void voice_engine_thread(VoiceEngineLink link, VoiceEngineParts parts) {
  if (!link.slot->acquire(*link.stop)) return;
  {
    Engine engine(link, parts);
    const auto end = engine.run();
    engine.teardown(end);
  }
  link.slot->release();
}

std::optional<std::thread> start_voice_engine_thread(VoiceEngineLink link, VoiceEngineParts parts) {
  try {
    return std::thread([link = std::move(link), parts = std::move(parts)]() mutable {
      pthread_setname_np(pthread_self(), "vaxo-local-voic");
      voice_engine_thread(std::move(link), std::move(parts));
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace kesu::desktop_shell::speech
