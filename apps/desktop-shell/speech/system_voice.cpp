#include "desktop-shell/speech/system_voice.h"

#include <espeak-ng/speak_lib.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

namespace kesu::desktop_shell::speech {
namespace {

namespace ao = platform::audio_output;

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// What the output and the end-of-utterance callbacks share.
struct SystemVoiceShared {
  std::mutex mutex;           // guards `current` and `speaking` against the callbacks
  std::uint32_t current = 0;  // the identity of the utterance last started; 0 for none
  bool speaking = false;
  std::mutex notifier_mutex;
  std::shared_ptr<WakeSignal> notifier;
};

// The end-of-utterance callbacks reach the shared state only through this context, which the
// output clears when it is released: a late callback then has no effect.
class SpeechDelegate {
 public:
  explicit SpeechDelegate(std::shared_ptr<SystemVoiceShared> context)
      : context_(std::move(context)) {}

  // A finished or cancelled utterance; one that was replaced changes nothing.
  void done(std::uint32_t utterance) {
    std::shared_ptr<SystemVoiceShared> shared;
    {
      std::lock_guard lock(mutex_);
      shared = context_;
    }
    if (!shared) return;
    {
      std::lock_guard lock(shared->mutex);
      if (utterance == 0 || shared->current != utterance) return;
      shared->current = 0;
      shared->speaking = false;
    }
    std::lock_guard lock(shared->notifier_mutex);
    if (shared->notifier) shared->notifier->raise(WakeSignal::kSystemVoice);
  }

  void dealloc() {
    std::lock_guard lock(mutex_);
    context_.reset();
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<SystemVoiceShared> context_;
};

// One espeak_Synth call: its audio buffers in flight and whether synthesis is through. It ends
// once both are done, or when it is cancelled.
class Utterance : public std::enable_shared_from_this<Utterance> {
 public:
  Utterance(std::shared_ptr<SpeechDelegate> delegate, ao::AudioOutput& out)
      : delegate_(std::move(delegate)), out_(out) {}

  std::atomic<std::uint32_t> id{0};
  std::atomic<bool> cancelled{false};

  // espeak-ng's thread. It calls back with audio, or with events alone (no samples) at clause
  // boundaries too; only the message's "terminated" event ends the synthesis.
  int synthesised(short* wav, int samples, const espeak_EVENT* events) {
    if (cancelled.load()) return 1;
    if (wav && samples > 0) {
      {
        std::lock_guard lock(mutex_);
        ++in_flight_;
      }
      out_.enqueue(ao::Samples(wav, wav + samples), [self = shared_from_this()] {
        {
          std::lock_guard lock(self->mutex_);
          --self->in_flight_;
        }
        self->maybe_finished();
      });
    }
    bool terminated = false;
    for (const espeak_EVENT* e = events; e && e->type != espeakEVENT_LIST_TERMINATED; ++e) {
      terminated = terminated || e->type == espeakEVENT_MSG_TERMINATED;
    }
    if (terminated) {
      {
        std::lock_guard lock(mutex_);
        synthesis_done_ = true;
      }
      maybe_finished();
    }
    return 0;
  }

  void cancel() {
    cancelled.store(true);
    finish();
  }

 private:
  void maybe_finished() {
    {
      std::lock_guard lock(mutex_);
      if (!synthesis_done_ || in_flight_ > 0) return;
    }
    finish();
  }
  void finish() {
    if (finished_.exchange(true)) return;
    delegate_->done(id.load());
  }

  std::shared_ptr<SpeechDelegate> delegate_;
  ao::AudioOutput& out_;
  std::mutex mutex_;
  int in_flight_ = 0;
  bool synthesis_done_ = false;
  std::atomic<bool> finished_{false};
};

int synth_callback(short* wav, int samples, espeak_EVENT* events) {
  auto* utterance = events ? static_cast<Utterance*>(events[0].user_data) : nullptr;
  return utterance ? utterance->synthesised(wav, samples, events) : 0;
}

// espeak-ng is one per process: initialised once, in retrieval mode, with our callback.
int espeak_rate() {
  static const int rate = [] {
    const int r = espeak_Initialize(AUDIO_OUTPUT_RETRIEVAL, 200, nullptr, 0);
    if (r > 0) espeak_SetSynthCallback(&synth_callback);
    return r;
  }();
  return rate;
}

std::vector<VoiceEntry> espeak_voices() {
  std::vector<VoiceEntry> entries;
  const espeak_VOICE** voices = espeak_ListVoices(nullptr);
  for (; voices && *voices; ++voices) {
    const espeak_VOICE* voice = *voices;
    if (!voice->name || !voice->languages) continue;
    // Pairs of a priority byte and a language name, ended by a zero byte.
    for (const char* p = voice->languages; *p != '\0';) {
      const std::string language(p + 1);
      entries.push_back({voice->name, language});
      p += 1 + language.size() + 1;
    }
  }
  return entries;
}

class SystemVoiceOutput final : public SpeechOutput {
 public:
  SystemVoiceOutput(std::string voice, std::unique_ptr<ao::AudioOutput> out)
      : voice_(std::move(voice)),
        out_(std::move(out)),
        shared_(std::make_shared<SystemVoiceShared>()),
        delegate_(std::make_shared<SpeechDelegate>(shared_)) {}

  ~SystemVoiceOutput() override {
    stop();
    {
      std::lock_guard lock(shared_->notifier_mutex);
      shared_->notifier.reset();
    }
    delegate_->dealloc();
  }

  std::optional<Code> speak(std::string_view text) override {
    if (!reply_text_acceptable(text)) return "voice_text_capacity_exceeded";
    halt();
    if (espeak_SetVoiceByName(voice_.c_str()) != EE_OK) return "tts_failed";
    auto utterance = std::make_shared<Utterance>(delegate_, *out_);
    const std::string owned(text);
    std::lock_guard lock(shared_->mutex);
    unsigned int id = 0;
    if (espeak_Synth(owned.c_str(), owned.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, &id,
                     utterance.get()) != EE_OK) {
      return "tts_failed";
    }
    utterance->id.store(id);
    utterance_ = std::move(utterance);
    shared_->current = id;
    shared_->speaking = true;
    return std::nullopt;
  }

  PollResult poll() override {
    std::lock_guard lock(shared_->mutex);
    return PollResult{shared_->speaking, std::nullopt};
  }

  void stop() override {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->current = 0;
      shared_->speaking = false;
    }
    halt();
  }

  void set_notifier(std::shared_ptr<WakeSignal> wake) override {
    std::lock_guard lock(shared_->notifier_mutex);
    shared_->notifier = std::move(wake);
  }

 private:
  // Silences the utterance in progress at once: no more synthesis, nothing queued plays.
  void halt() {
    if (!utterance_) return;
    utterance_->cancelled.store(true);
    espeak_Cancel();
    out_->stop();
    utterance_->cancel();
    utterance_.reset();
  }

  std::string voice_;
  std::unique_ptr<ao::AudioOutput> out_;
  std::shared_ptr<SystemVoiceShared> shared_;
  std::shared_ptr<SpeechDelegate> delegate_;
  std::shared_ptr<Utterance> utterance_;
};

}  // namespace

std::optional<std::size_t> choose_chinese_voice(const std::vector<VoiceEntry>& voices) {
  for (std::size_t i = 0; i < voices.size(); ++i) {
    if (ascii_lower(voices[i].language) == "zh-cn") return i;
  }
  for (std::size_t i = 0; i < voices.size(); ++i) {
    const std::string language = ascii_lower(voices[i].language);
    if (language.size() >= 2 && language.starts_with("zh")) return i;
  }
  return std::nullopt;
}

AudioOpener pulse_audio_opener() {
  return [](unsigned rate) { return ao::open_pulse_output(rate, "kesu-desktop-shell"); };
}

std::expected<std::unique_ptr<SpeechOutput>, Code> open_system_voice(AudioOpener open_audio) {
  const int rate = espeak_rate();
  if (rate <= 0) return std::unexpected("tts_unavailable");
  const auto voices = espeak_voices();
  const auto chosen = choose_chinese_voice(voices);
  if (!chosen) return std::unexpected("chinese_tts_missing");
  auto out = open_audio(static_cast<unsigned>(rate));
  if (!out) return std::unexpected("tts_unavailable");
  return std::make_unique<SystemVoiceOutput>(voices[*chosen].name, std::move(*out));
}

}  // namespace kesu::desktop_shell::speech
