// The selector between local synthesis and the system voice, with scripted outputs.
#include <gtest/gtest.h>

#include "desktop-shell/speech/output.h"

namespace kesu::desktop_shell::speech {
namespace {

struct Script {
  std::optional<Code> refuse;
  std::optional<Code> fail_poll;
  bool started = false;
  bool busy = false;
  std::vector<std::string> spoken;
  int stops = 0;
};

class Scripted final : public SpeechOutput {
 public:
  explicit Scripted(Script& s) : s_(s) {}
  std::optional<Code> speak(std::string_view text) override {
    if (s_.refuse) return s_.refuse;
    s_.spoken.emplace_back(text);
    s_.busy = true;
    return std::nullopt;
  }
  PollResult poll() override {
    if (s_.fail_poll) return PollResult{false, s_.fail_poll};
    return PollResult{s_.busy, std::nullopt};
  }
  void stop() override { ++s_.stops, s_.busy = false; }
  void set_notifier(std::shared_ptr<WakeSignal>) override {}
  bool audio_started() const override { return s_.started; }

 private:
  Script& s_;
};

struct Selector {
  Script local, system;
  int opened = 0;
  std::unique_ptr<SpeechOutputSelector> selector;
  explicit Selector(bool with_local = true) {
    auto made = SpeechOutputSelector::create(
        with_local ? std::make_unique<Scripted>(local) : nullptr,
        with_local ? std::nullopt : std::optional<Code>("tts_assets_missing"),
        [this]() -> std::expected<std::unique_ptr<SpeechOutput>, Code> {
          ++opened;
          return std::make_unique<Scripted>(system);
        });
    selector = std::move(*made);
  }
};

TEST(SpeechOutputSelector, LocalFailureBeforeAnyAudioReplaysTheReplyOnTheSystemVoice) {
  Selector s;
  ASSERT_FALSE(s.selector->speak("你好"));
  EXPECT_TRUE(s.selector->poll().busy);
  s.local.fail_poll = "tts_failed";
  const auto polled = s.selector->poll();
  EXPECT_TRUE(polled.busy);
  EXPECT_EQ(s.system.spoken, std::vector<std::string>{"你好"});
  EXPECT_EQ(s.selector->take_first_error(), "tts_failed");
  EXPECT_FALSE(s.selector->take_first_error());
  // The local output is gone for good: the next reply goes straight to the system voice.
  ASSERT_FALSE(s.selector->speak("再见"));
  EXPECT_EQ(s.system.spoken.size(), 2u);
  EXPECT_EQ(s.opened, 1);
}

TEST(SpeechOutputSelector, LocalFailureAfterAudioStartedIsNotReplayed) {
  Selector s;
  ASSERT_FALSE(s.selector->speak("你好"));
  s.local.started = true;
  s.local.fail_poll = "tts_playback_unavailable";
  const auto polled = s.selector->poll();
  EXPECT_FALSE(polled.busy);
  EXPECT_FALSE(polled.code);
  EXPECT_TRUE(s.system.spoken.empty());
  EXPECT_EQ(s.selector->take_first_error(), "tts_playback_unavailable");
}

TEST(SpeechOutputSelector, RefusedTextsAndRefusingOutputs) {
  Selector s(/*with_local=*/false);
  EXPECT_EQ(s.opened, 1);  // opened at once without a local output
  const std::string too_long(kMaxReplyBytes + 1, 'a');
  for (const std::string& text : {std::string(), too_long, std::string("a\0b", 3)}) {
    EXPECT_EQ(s.selector->speak(text), "voice_text_capacity_exceeded");
  }
  EXPECT_TRUE(s.system.spoken.empty());
  EXPECT_FALSE(s.selector->speak(std::string(kMaxReplyBytes, 'a')));
  s.system.refuse = "tts_failed";
  EXPECT_EQ(s.selector->speak("你好"), "tts_failed");
  s.selector->stop_all();
  EXPECT_FALSE(s.selector->poll().busy);
  EXPECT_EQ(s.selector->take_first_error(), "tts_assets_missing");
}

}  // namespace
}  // namespace kesu::desktop_shell::speech
