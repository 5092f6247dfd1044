// The system voice: its choice of a Chinese voice, and espeak-ng speaking into the WAV stand-in.
#include "desktop-shell/speech/system_voice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace kesu::desktop_shell::speech {
namespace {

namespace ao = platform::audio_output;
using namespace std::chrono_literals;

TEST(SystemVoice, ChoosesAChineseVoice) {
  const struct {
    std::vector<VoiceEntry> voices;
    std::optional<std::size_t> chosen;
  } cases[] = {
      // espeak-ng's own list: "cmn" declares cmn, zh-cmn and zh; the first "zh…" wins.
      {{{"yue", "yue"}, {"cmn", "cmn"}, {"cmn", "zh-cmn"}, {"cmn", "zh"}, {"hak", "hak"}}, 2},
      {{{"a", "zh-HK"}}, 0},
      {{{"a", "ZH-tw"}, {"b", "zh-CN"}}, 1},  // zh-CN first, whatever its place
      {{{"a", "z"}, {"b", "en"}, {"c", "yue"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_chinese_voice(c.voices), c.chosen);
}

// espeak-ng's thread fills the stand-in; its clock plays what was queued.
class SystemVoiceOnWav : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("system-voice-" + std::to_string(::getpid()) + ".wav");
    auto voice = open_system_voice([this](unsigned rate) {
      auto sink = std::make_unique<ao::WavSink>(path_, rate);
      sink_ = sink.get();
      return std::expected<std::unique_ptr<ao::AudioOutput>, std::string>(std::move(sink));
    });
    ASSERT_TRUE(voice) << voice.error();
    voice_ = std::move(*voice);
    voice_->set_notifier(wake_);
  }
  void TearDown() override {
    voice_.reset();
    std::filesystem::remove(path_);
  }
  // Waits on espeak-ng's thread for queued audio.
  void until_audio_queued() {
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         !sink_->playing() && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(sink_->playing());
  }

  std::filesystem::path path_;
  ao::WavSink* sink_ = nullptr;
  std::unique_ptr<SpeechOutput> voice_;
  std::shared_ptr<WakeSignal> wake_ = std::make_shared<WakeSignal>();
};

TEST_F(SystemVoiceOnWav, ReplyPlaysToItsEndAndWakesTheEngine) {
  ASSERT_FALSE(voice_->speak("你好"));
  EXPECT_TRUE(voice_->poll().busy);
  until_audio_queued();
  while (voice_->poll().busy) {
    sink_->advance(100ms);
    if (voice_->poll().busy) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(wake_->wait_take(), WakeSignal::kSystemVoice);
  EXPECT_GT(std::filesystem::file_size(path_), 44u + 22050u / 10u * 2u);  // more than 0.1 s
}

TEST_F(SystemVoiceOnWav, SecondReplyStopsTheFirstAndKeepsItsOwnSpeakingFlag) {
  sink_->set_stalled(true);
  ASSERT_FALSE(voice_->speak("今天天气很好"));
  until_audio_queued();
  ASSERT_FALSE(voice_->speak("你好"));
  // The first was cancelled at once; its end woke the engine but did not end the second.
  EXPECT_EQ(wake_->wait_take(), WakeSignal::kSystemVoice);
  EXPECT_TRUE(voice_->poll().busy);
  voice_->stop();
  EXPECT_FALSE(voice_->poll().busy);
  EXPECT_EQ(voice_->speak(""), "voice_text_capacity_exceeded");
}

}  // namespace
}  // namespace kesu::desktop_shell::speech
