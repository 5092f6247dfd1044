// The voice engine on its own thread with scripted outputs and a scripted recogniser; the test
// plays the main thread: it pushes commands and reads what the engine reports.
#include "desktop-shell/speech/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace kesu::desktop_shell::speech {
namespace {

using namespace std::chrono_literals;
constexpr auto kPatience = 20s;  // far beyond any pass, even on a loaded machine

// Shared between a scripted output and the test, which outlives the engine's copy.
struct OutputScript {
  std::mutex mutex;
  std::optional<Code> refuse;  // speak answers this
  std::vector<std::string> spoken;
  bool busy = false;
  int stops = 0;
  int polls = 0;
  std::condition_variable polled;
  std::shared_ptr<WakeSignal> notifier;

  // The engine polls once per pass while speaking.
  int polls_so_far() {
    std::lock_guard lock(mutex);
    return polls;
  }
  void await_polls(int target) {
    std::unique_lock lock(mutex);
    polled.wait_for(lock, kPatience, [&] { return polls >= target; });
  }

  // The utterance ends, as the system voice's callback reports it.
  void finish() {
    std::lock_guard lock(mutex);
    busy = false;
    if (notifier) notifier->raise(WakeSignal::kSystemVoice);
  }
};

class ScriptedOutput final : public SpeechOutput {
 public:
  explicit ScriptedOutput(std::shared_ptr<OutputScript> script) : script_(std::move(script)) {}
  std::optional<Code> speak(std::string_view text) override {
    std::lock_guard lock(script_->mutex);
    if (script_->refuse) return script_->refuse;
    script_->spoken.emplace_back(text);
    script_->busy = true;
    return std::nullopt;
  }
  PollResult poll() override {
    std::lock_guard lock(script_->mutex);
    ++script_->polls;
    script_->polled.notify_all();
    return PollResult{script_->busy, std::nullopt};
  }
  void stop() override {
    std::lock_guard lock(script_->mutex);
    script_->busy = false;
    ++script_->stops;
  }
  void set_notifier(std::shared_ptr<WakeSignal> wake) override {
    std::lock_guard lock(script_->mutex);
    script_->notifier = std::move(wake);
  }

 private:
  std::shared_ptr<OutputScript> script_;
};

struct RecognizerScript {
  std::mutex mutex;
  std::deque<RecognitionOutcome> outcomes;
  int opened = 0;
  std::shared_ptr<WakeSignal> audio;
};

class ScriptedRecognizer final : public LocalRecognizer {
 public:
  explicit ScriptedRecognizer(std::shared_ptr<RecognizerScript> script)
      : script_(std::move(script)) {}
  std::optional<Code> renew_stream() override { return std::nullopt; }
  std::optional<Code> start_capture() override { return std::nullopt; }
  std::optional<Code> stop_capture() override { return std::nullopt; }
  std::optional<Code> reset_stream() override { return std::nullopt; }
  RecognitionOutcome recognition_pass(PartialState&,
                                      const std::function<void(std::string)>& push_partial,
                                      const StopFlag&) override {
    std::lock_guard lock(script_->mutex);
    if (script_->outcomes.empty()) return {};
    auto outcome = std::move(script_->outcomes.front());
    script_->outcomes.pop_front();
    if (outcome.kind == RecognitionOutcome::Kind::nothing) push_partial(outcome.value);
    return outcome;
  }

 private:
  std::shared_ptr<RecognizerScript> script_;
};

// One engine and the test's end of its link.
class EngineRun {
 public:
  EngineRun(VoiceSlot& slot, VoiceEngineParts parts, std::uint64_t generation = 7,
            bool take_events = true)
      : take_events_(take_events) {
    auto made = make_voice_link(
        generation, [this] { notified(); }, slot);
    handle_.emplace(std::move(made.handle));
    done_ = std::make_shared<std::atomic<bool>>(false);
    thread_ = std::thread(
        [link = std::move(made.link), parts = std::move(parts), done = done_]() mutable {
          voice_engine_thread(std::move(link), std::move(parts));
          done->store(true);
        });
  }
  ~EngineRun() {
    handle_.reset();
    thread_.join();
  }

  void push(VoiceCommand command) { ASSERT_TRUE(handle_->mailbox->push(std::move(command))); }
  void cancel() { handle_->mailbox->cancel_speech(); }
  void close() { handle_.reset(); }
  bool ended() const { return done_->load(); }
  void join() {
    thread_.join(), thread_ = std::thread([] {});
  }
  VoiceEventQueue& queue() { return *handle_->events; }
  // Runs `hook` on the engine's thread whenever it notifies, before the engine goes on: a main
  // thread that answers an event at once.
  void on_notify(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

  // The next `count` statuses as "state code" texts (other events as "final N text").
  std::vector<std::string> next(std::size_t count) {
    std::unique_lock lock(mutex_);
    condition_.wait_for(lock, kPatience, [&] {
      drain_locked();
      return seen_.size() >= count;
    });
    std::vector<std::string> out;
    while (!seen_.empty() && out.size() < count) {
      out.push_back(std::move(seen_.front()));
      seen_.pop_front();
    }
    return out;
  }
  // Nothing more arrives within a short while (used only where nothing may come at all).
  bool quiet() {
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(mutex_);
    drain_locked();
    return seen_.empty();
  }

 private:
  void notified() {
    std::lock_guard lock(mutex_);
    if (hook_) hook_();
    condition_.notify_all();
  }
  void drain_locked() {
    if (!take_events_ || !handle_) return;
    for (auto& event : handle_->events->take_all()) {
      if (auto* s = std::get_if<StatusEvent>(&event)) {
        seen_.push_back(s->code.empty() ? s->state : s->state + " " + s->code);
      } else if (auto* f = std::get_if<FinalEvent>(&event)) {
        seen_.push_back("final " + std::to_string(f->utterance) + " " + f->text);
      } else {
        seen_.push_back("partial " + std::get<PartialEvent>(event).text);
      }
    }
  }

  bool take_events_;
  std::optional<VoiceEngineHandle> handle_;
  std::shared_ptr<std::atomic<bool>> done_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable condition_;
  std::deque<std::string> seen_;
  std::function<void()> hook_;
};

struct Fixture {
  std::shared_ptr<OutputScript> system = std::make_shared<OutputScript>();
  std::shared_ptr<RecognizerScript> recognizer = std::make_shared<RecognizerScript>();
  std::optional<Code> system_missing;  // the system voice cannot be opened
  int system_opened = 0;

  VoiceEngineParts parts() {
    VoiceEngineParts p =
        engine_parts_without_assets([this]() -> std::expected<std::unique_ptr<SpeechOutput>, Code> {
          ++system_opened;
          if (system_missing) return std::unexpected(*system_missing);
          return std::make_unique<ScriptedOutput>(system);
        });
    p.open_local_recognizer = [this](const StopFlag&, std::shared_ptr<WakeSignal> audio)
        -> std::expected<std::unique_ptr<LocalRecognizer>, Code> {
      std::lock_guard lock(recognizer->mutex);
      ++recognizer->opened;
      recognizer->audio = std::move(audio);
      return std::make_unique<ScriptedRecognizer>(recognizer);
    };
    return p;
  }
};

using Lines = std::vector<std::string>;

TEST(VoiceEngine, ModesAndCommands) {
  VoiceSlot slot;
  Fixture f;
  EngineRun run(slot, f.parts());
  EXPECT_EQ(run.next(1), Lines{"ready"});
  const struct {
    VoiceCommand command;
    Lines reported;
  } steps[] = {
      {Listen{}, {"loading", "listening"}},  // the recogniser opens on the first Listen only
      {Pause{}, {"paused"}},
      {Listen{}, {"listening"}},
      {Speak{"一"}, {"speaking tts_assets_missing"}},  // the system voice takes over
  };
  for (const auto& step : steps) {
    run.push(step.command);
    EXPECT_EQ(run.next(step.reported.size()), step.reported);
  }
  // While speaking: Listen is ignored and a second reply dropped.
  // (A Listen taken would report "listening" before the "ready" below.)
  const int polls = f.system->polls_so_far();
  run.push(Listen{});
  run.push(Speak{"二"});
  f.system->await_polls(polls + 2);
  f.system->finish();
  EXPECT_EQ(run.next(1), Lines{"ready"});
  run.push(Speak{"三"});
  EXPECT_EQ(run.next(1), Lines{"speaking"});  // the first error is reported once
  run.cancel();
  EXPECT_EQ(run.next(1), Lines{"ready"});
  EXPECT_EQ(f.system->spoken, (Lines{"一", "三"}));
  EXPECT_EQ(f.recognizer->opened, 1);
  EXPECT_EQ(f.system_opened, 1);
}

// The page may send the next reply as soon as the cancel's "ready" reaches it, before the engine
// has finished the turn that sent it: that reply is new and is spoken.
TEST(VoiceEngine, AReplySentOnTheReadyOfACancelIsSpoken) {
  VoiceSlot slot;
  Fixture f;
  EngineRun run(slot, f.parts());
  EXPECT_EQ(run.next(1), Lines{"ready"});
  run.push(Speak{"一"});
  EXPECT_EQ(run.next(1), Lines{"speaking tts_assets_missing"});
  bool answered = false;
  run.on_notify([&] {
    if (!std::exchange(answered, true)) run.push(Speak{"二"});
  });
  run.cancel();
  EXPECT_EQ(run.next(2), (Lines{"ready", "speaking"}));
  EXPECT_EQ(f.system->spoken, (Lines{"一", "二"}));
}

TEST(VoiceEngine, AFinalUtteranceIsReportedAfterWaiting) {
  VoiceSlot slot;
  Fixture f;
  f.recognizer->outcomes = {{RecognitionOutcome::Kind::nothing, "今天"},
                            {RecognitionOutcome::Kind::final_text, "今天天气"}};
  EngineRun run(slot, f.parts());
  run.push(Listen{});
  // The pass that starts listening already feeds the recogniser.
  EXPECT_EQ(run.next(4), (Lines{"ready", "loading", "listening", "partial 今天"}));
  f.recognizer->audio->raise(WakeSignal::kAudio);
  EXPECT_EQ(run.next(2), (Lines{"waiting", "final 1 今天天气"}));
}

TEST(VoiceEngine, ARecognitionFailureEndsTheEngineWithItsCode) {
  VoiceSlot slot;
  Fixture f;
  f.recognizer->outcomes = {{RecognitionOutcome::Kind::failed, "local_recognizer_overloaded"}};
  EngineRun run(slot, f.parts());
  run.push(Listen{});
  EXPECT_EQ(run.next(3), (Lines{"ready", "loading", "listening"}));
  f.recognizer->audio->raise(WakeSignal::kAudio);
  EXPECT_EQ(run.next(1), Lines{"unavailable local_recognizer_overloaded"});
}

TEST(VoiceEngine, WithoutAnyVoiceTheReplyIsRefusedAndTheNextOneTriesAgain) {
  VoiceSlot slot;
  Fixture f;
  f.system_missing = "chinese_tts_missing";
  EngineRun run(slot, f.parts());
  run.push(Speak{"一"});
  EXPECT_EQ(run.next(2), (Lines{"ready", "ready chinese_tts_missing"}));
  f.system_missing.reset();
  run.push(Speak{"二"});
  EXPECT_EQ(run.next(1), Lines{"speaking tts_assets_missing"});
  EXPECT_EQ(f.system_opened, 2);
}

TEST(VoiceEngine, ASecondEngineReportsReadyOnlyOnceTheFirstReleasedTheSlot) {
  VoiceSlot slot;
  Fixture f;
  auto first = std::make_unique<EngineRun>(slot, f.parts(), 1);
  EXPECT_EQ(first->next(1), Lines{"ready"});
  EngineRun second(slot, f.parts(), 2);
  EXPECT_TRUE(second.quiet());
  first->close();
  EXPECT_EQ(second.next(1), Lines{"ready"});

  // Stopped while it waits: it ends without a word.
  EngineRun third(slot, f.parts(), 3);
  third.close();
  third.join();
  EXPECT_TRUE(third.ended());
}

TEST(VoiceEngine, NineUnreadEventsLeaveOnlyTheCapacityStatusAndEndTheEngine) {
  VoiceSlot slot;
  Fixture f;
  EngineRun run(slot, f.parts(), 7, /*take_events=*/false);
  // ready, then loading/listening and paused/listening pairs: nine events unread.
  run.push(Listen{});
  for (int i = 0; i < 3; ++i) {
    run.push(Pause{});
    run.push(Listen{});
  }
  run.join();  // the engine ends at its next pass
  const auto events = run.queue().take_all();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<StatusEvent>(events[0]),
            (StatusEvent{7, "unavailable", "voice_event_capacity_exceeded"}));
  // The slot is free again.
  StopFlag stop{false};
  EXPECT_TRUE(slot.acquire(stop));
}

}  // namespace
}  // namespace kesu::desktop_shell::speech
