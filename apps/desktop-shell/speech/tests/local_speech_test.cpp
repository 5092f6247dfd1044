// Local synthesis and playback with the fake runtime and the WAV stand-in of the audio output:
// what is played for what the synthesizer gives, failures that play nothing, the watchdog of a
// stalled output, and a reply through the voice engine.
#include "desktop-shell/speech/local_speech.h"

#include <gtest/gtest.h>

#include <fstream>

#include "desktop-shell/speech/local_parts.h"
#include "desktop-shell/speech/tests/speech_bundle.h"

namespace kesu::desktop_shell::speech {
namespace {

using testing::TestBundle;
namespace ao = platform::audio_output;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::int16_t> wav_samples(const fs::path& path) {
  const std::string bytes = testing::file_bytes(path);
  std::vector<std::int16_t> out;
  for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                            (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
  }
  return out;
}

TEST(SpeechPlayback, SamplesAreShapedAndConverted) {
  struct Case {
    float in;
    std::int16_t played;
  } shaped[] = {{0.3F, 29078}, {-0.2F, -19660}, {1.0F, 31129}, {0.0F, 0}};
  for (const Case& c : shaped) EXPECT_EQ(pcm16_of(shape_sample(c.in)), c.played) << c.in;
  struct Direct {
    float in;
    std::int16_t played;
  } direct[] = {{0.5F, 16384}, {-0.5F, -16384}, {2.0F, 32767}, {-1.0F, -32767},
                {std::numeric_limits<float>::quiet_NaN(), 0}};
  for (const Direct& c : direct) EXPECT_EQ(pcm16_of(c.in), c.played) << c.in;
}

// A bundle with the fake synthesis runtime and a WAV sink as the speaker.
struct Rig {
  TestBundle bundle;
  fs::path script = bundle.scratch() / "script.txt";
  fs::path wav = bundle.scratch() / "out.wav";
  std::mutex mutex;
  ao::WavSink* sink = nullptr;
  SpeechSetup setup;

  explicit Rig(const std::string& directives) {
    bundle.add_runtime();
    bundle.add_library(testing::fake_speech_dir() / "libkesu_fake_sherpa.so",
                       "libsherpa-onnx-tts.so", "tts_runtime");
    bundle.add("tts/model.onnx", "model", "tts_model");
    for (const char* name : {"lexicon.txt", "tokens.txt", "date.fst", "number.fst"}) {
      bundle.add(std::string("tts/") + name, name, "tts_data");
    }
    std::ofstream(script) << directives << "\n";
    ::setenv("KESU_FAKE_SHERPA_SCRIPT", script.c_str(), 1);
    setup.places = bundle.places();
    setup.manifest = bundle.manifest();
    setup.cache = std::nullopt;
  }

  AudioOpener speaker(bool stalled = false) {
    return [this, stalled](unsigned rate)
               -> std::expected<std::unique_ptr<ao::AudioOutput>, std::string> {
      auto made = std::make_unique<ao::WavSink>(wav, rate);
      made->set_stalled(stalled);
      std::lock_guard lock(mutex);
      sink = made.get();
      return made;
    };
  }

  std::unique_ptr<LocalSpeechOutput> open(bool stalled = false, LocalSpeechOptions options = {}) {
    StopFlag stop{false};
    auto out = open_local_speech(setup, speaker(stalled), stop, options);
    EXPECT_TRUE(out) << out.error();
    return out ? std::move(*out) : nullptr;
  }

  // Plays the WAV sink's clock on until the output is no longer busy; the last poll.
  PollResult play_out(LocalSpeechOutput& output, const std::shared_ptr<WakeSignal>& wake) {
    for (;;) {
      PollResult r = output.poll();
      if (!r.busy) return r;
      {
        std::lock_guard lock(mutex);
        sink->advance(100ms);
      }
      // The worker raises the mailbox bit when the reply is done; the sink's clock moves only
      // here, so wake up for it now and then.
      std::this_thread::yield();
      (void)wake;
    }
  }
};

TEST(SpeechLocalOutput, ChunksArePlayedShapedAndTheReplyCompletes) {
  Rig rig("rate 16000\nchunk 0 0 0\nchunk 0.3 -0.2 1.0");
  auto output = rig.open();
  ASSERT_TRUE(output);
  auto wake = std::make_shared<WakeSignal>();
  output->set_notifier(wake);
  ASSERT_EQ(output->speak("你好"), std::nullopt);
  const PollResult r = rig.play_out(*output, wake);
  EXPECT_EQ(r.code, std::nullopt);
  EXPECT_TRUE(output->audio_started());
  EXPECT_EQ(wav_samples(rig.wav), (std::vector<std::int16_t>{29078, -19660, 31129}));

  EXPECT_EQ(output->speak(""), "voice_text_capacity_exceeded");
  EXPECT_EQ(output->speak(std::string(16385, 'a')), "voice_text_capacity_exceeded");
}

TEST(SpeechLocalOutput, FailuresPlayNothing) {
  struct Case {
    std::string script;
    std::string code;
  } cases[] = {
      {"chunk 0.5 nan 0.5", "tts_failed"},
      {"chunk 0 0 0\nchunk 0.0000001", "tts_failed"},  // only silence
      {"generate null", "tts_failed"},
  };
  for (const Case& c : cases) {
    Rig rig(c.script);
    auto output = rig.open();
    ASSERT_TRUE(output);
    auto wake = std::make_shared<WakeSignal>();
    output->set_notifier(wake);
    ASSERT_EQ(output->speak("text"), std::nullopt);
    (void)wake->wait_take();
    EXPECT_EQ(output->poll().code, c.code) << c.script;
    EXPECT_TRUE(wav_samples(rig.wav).empty()) << c.script;
  }
}

TEST(SpeechLocalOutput, OpeningCodes) {
  struct Case {
    std::string script;
    std::string code;
  } cases[] = {{"tts null", "tts_model_unavailable"}, {"rate 7999", "tts_model_unavailable"}};
  for (const Case& c : cases) {
    Rig rig(c.script);
    StopFlag stop{false};
    EXPECT_EQ(open_local_speech(rig.setup, rig.speaker(), stop).error(), c.code) << c.script;
  }
  Rig rig("");
  StopFlag stop{false};
  auto refuse = [](unsigned) -> std::expected<std::unique_ptr<ao::AudioOutput>, std::string> {
    return std::unexpected("no sound server");
  };
  EXPECT_EQ(open_local_speech(rig.setup, refuse, stop).error(), "tts_playback_unavailable");
  SpeechSetup shipped;
  shipped.places = rig.bundle.places();
  shipped.cache = std::nullopt;
  EXPECT_EQ(open_local_speech(shipped, rig.speaker(), stop).error(), "tts_assets_missing");
}

TEST(SpeechLocalOutput, AStalledOutputFailsAtTheTrackersDeadline) {
  // 1600 samples at 16 kHz: 100 ms of audio queued, then nothing returns.
  std::string chunk = "chunk";
  for (int i = 0; i < 1600; ++i) chunk += " 0.1";
  Rig rig("rate 16000\n" + chunk);
  const LocalSpeechOptions options{300ms};
  auto output = rig.open(true, options);
  ASSERT_TRUE(output);
  auto wake = std::make_shared<WakeSignal>();
  output->set_notifier(wake);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(output->speak("text"), std::nullopt);
  (void)wake->wait_take();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(output->poll().code, "tts_playback_unavailable");
  EXPECT_GE(waited, 400ms);  // the queued audio plus the slack
  EXPECT_TRUE(output->audio_started());
}

TEST(SpeechLocalOutput, ANewerReplySupersedesTheFirstWithoutAnError) {
  std::string chunk = "chunk";
  for (int i = 0; i < 1600; ++i) chunk += " 0.1";
  Rig rig("rate 16000\nrepeat 40\n" + chunk);  // more than 32 buffers: the first reply waits
  auto output = rig.open();
  ASSERT_TRUE(output);
  auto wake = std::make_shared<WakeSignal>();
  output->set_notifier(wake);
  ASSERT_EQ(output->speak("first"), std::nullopt);
  ASSERT_EQ(output->speak("second"), std::nullopt);
  EXPECT_TRUE(output->poll().busy);
  const PollResult r = rig.play_out(*output, wake);
  EXPECT_EQ(r.code, std::nullopt);
}

// A reply through the voice engine is spoken by local synthesis: "speaking" without a code.
TEST(SpeechLocalEngine, AReplyIsSpokenLocally) {
  Rig rig("chunk 0.3");
  std::mutex mutex;
  std::condition_variable changed;
  bool notified = false;
  auto [link, handle] = make_voice_link(3, [&] {
    std::lock_guard lock(mutex);
    notified = true;
    changed.notify_all();
  });
  auto parts = local_engine_parts(
      rig.setup, pulse_input_opener(), rig.speaker(),
      []() -> std::expected<std::unique_ptr<SpeechOutput>, Code> {
        return std::unexpected("tts_unavailable");
      });
  auto engine = start_voice_engine_thread(std::move(link), std::move(parts));
  ASSERT_TRUE(engine);
  ASSERT_TRUE(handle.mailbox->push(Speak{"你好"}));
  std::vector<std::string> states;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < give_up &&
         (states.size() < 3 || !states.back().starts_with("ready"))) {
    {
      std::unique_lock lock(mutex);
      changed.wait_until(lock, std::chrono::steady_clock::now() + 50ms, [&] { return notified; });
      notified = false;
    }
    {
      std::lock_guard lock(rig.mutex);
      if (rig.sink) rig.sink->advance(100ms);
    }
    for (const auto& e : handle.events->take_all()) {
      if (auto* s = std::get_if<StatusEvent>(&e)) states.push_back(s->state + "/" + s->code);
    }
  }
  close_voice_engine(handle);
  engine->join();
  EXPECT_EQ(states, (std::vector<std::string>{"ready/", "speaking/", "ready/"}));
  EXPECT_EQ(wav_samples(rig.wav), (std::vector<std::int16_t>{29078}));
}

}  // namespace
}  // namespace kesu::desktop_shell::speech
