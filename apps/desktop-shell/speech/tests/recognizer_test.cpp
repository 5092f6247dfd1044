// Streaming recognition with the fake runtime and the microphone's stand-in: what the capture
// makes of the samples, chunks dropped when the engine falls behind, partials, endpoints, and
// the whole path through the voice engine.
#include "desktop-shell/speech/recognizer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "desktop-shell/speech/local_parts.h"
#include "desktop-shell/speech/tests/speech_bundle.h"

namespace kesu::desktop_shell::speech {
namespace {

using testing::TestBundle;
namespace ai = platform::audio_input;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::vector<float>> logged_pieces(const fs::path& log) {
  std::vector<std::vector<float>> out;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<float> piece;
    float v = 0;
    while (words >> v) piece.push_back(v);
    out.push_back(piece);
  }
  return out;
}

// A bundle with the fake runtime, a script for it and a recogniser on the stand-in microphone.
struct CaptureRig {
  TestBundle bundle;
  fs::path script = bundle.scratch() / "script.txt";
  fs::path log = bundle.scratch() / "fed.txt";
  ai::FixtureInput* mic = nullptr;
  SpeechSetup setup;

  explicit CaptureRig(const std::string& directives) {
    bundle.add_runtime();
    bundle.add("asr/tokens.txt", "a 1\n", "token_table");
    std::ofstream(script) << directives << "\nlog " << log.native() << "\n";
    ::setenv("KESU_FAKE_SHERPA_SCRIPT", script.c_str(), 1);
    setup.places = bundle.places();
    setup.manifest = bundle.manifest();
    setup.cache = std::nullopt;
  }

  ai::InputOpener opener() {
    return [this](ai::Delivered deliver)
               -> std::expected<std::unique_ptr<ai::AudioInput>, std::string> {
      auto input = std::make_unique<ai::FixtureInput>(std::move(deliver));
      mic = input.get();
      return input;
    };
  }

  std::unique_ptr<SherpaRecognizer> open() {
    StopFlag stop{false};
    auto r = open_local_recognizer(setup, opener(), stop, nullptr);
    EXPECT_TRUE(r) << r.error();
    return r ? std::move(*r) : nullptr;
  }
};

std::vector<float> tone(std::size_t n, float value = 0.25F) { return std::vector<float>(n, value); }

TEST(SpeechCapture, BuffersBecomeCleanChunks) {
  CaptureShared shared;
  auto wake = std::make_shared<WakeSignal>();
  shared.notifier = wake;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> samples = {nan, 1.5F, -inf, -2.0F, 0.25F};
  capture_callback(shared, std::as_bytes(std::span(samples)));
  EXPECT_TRUE(shared.queue.empty());  // not running: nothing
  shared.running = true;
  capture_callback(shared, std::as_bytes(std::span(samples)));
  ASSERT_EQ(shared.queue.size(), 1u);
  EXPECT_EQ(shared.queue.front().samples, (std::vector<float>{0.0F, 1.0F, 0.0F, -1.0F, 0.25F}));
  EXPECT_EQ(wake->wait_take(), WakeSignal::kAudio);

  const std::vector<std::byte> three(3), over(6404);
  capture_callback(shared, three);
  capture_callback(shared, over);
  EXPECT_EQ(shared.queue.size(), 1u);  // too short and too long make no chunk

  for (int i = 0; i < 16; ++i) capture_callback(shared, std::as_bytes(std::span(samples)));
  ASSERT_EQ(shared.queue.size(), 16u);
  EXPECT_TRUE(shared.queue.back().gap);  // the 17th dropped the oldest
  EXPECT_FALSE(shared.queue.front().gap);
}

TEST(SpeechRecognizer, SamplesReachTheRecognizerCleanedAndPartialsAreThrottled) {
  CaptureRig rig("text 1 hello\ntext 3200 hello world");
  auto recognizer = rig.open();
  ASSERT_TRUE(recognizer);
  ASSERT_EQ(recognizer->renew_stream(), std::nullopt);
  ASSERT_EQ(recognizer->start_capture(), std::nullopt);
  std::vector<float> first = tone(1600);
  first[0] = std::numeric_limits<float>::quiet_NaN();
  first[1] = 1.5F;
  rig.mic->feed(first);
  rig.mic->feed(tone(1600));
  rig.mic->advance(200ms);

  PartialState partial{"", std::chrono::steady_clock::now() - 1s};
  std::vector<std::string> pushed;
  const StopFlag stop{false};
  const auto start = std::chrono::steady_clock::now();
  auto outcome = recognizer->recognition_pass(
      partial, [&](std::string t) { pushed.push_back(std::move(t)); }, stop);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(outcome.kind, RecognitionOutcome::Kind::nothing);
  const auto fed = logged_pieces(rig.log);
  ASSERT_EQ(fed.size(), 2u);
  EXPECT_EQ(fed[0][0], 0.0F);
  EXPECT_EQ(fed[0][1], 1.0F);
  if (took < 100ms) {
    // The second hypothesis came less than 100 ms after the first: held back.
    EXPECT_EQ(pushed, (std::vector<std::string>{"hello"}));
  }
  EXPECT_EQ(partial.last_text, pushed.back());
}

TEST(SpeechRecognizer, AGapRenewsTheStreamAndClearsThePartial) {
  CaptureRig rig("text 1 a");
  auto recognizer = rig.open();
  ASSERT_TRUE(recognizer);
  ASSERT_EQ(recognizer->renew_stream(), std::nullopt);
  ASSERT_EQ(recognizer->start_capture(), std::nullopt);
  rig.mic->feed(tone(1600 * 17));
  rig.mic->advance(1700ms);  // 17 chunks while the engine is away: the oldest is dropped
  PartialState partial{"a", std::chrono::steady_clock::now()};
  std::vector<std::string> pushed;
  const StopFlag stop{false};
  for (int pass = 0; pass < 2; ++pass) {
    (void)recognizer->recognition_pass(
        partial, [&](std::string t) { pushed.push_back(std::move(t)); }, stop);
  }
  EXPECT_EQ(logged_pieces(rig.log).size(), 16u);
  ASSERT_FALSE(pushed.empty());
  EXPECT_EQ(pushed.front(), "");
}

TEST(SpeechRecognizer, EndpointsOverloadAndStoppedCapture) {
  struct Case {
    std::string script;
    RecognitionOutcome::Kind kind;
    std::string value;
  } cases[] = {
      {"text 1    \nendpoint 1600", RecognitionOutcome::Kind::nothing, ""},  // white space only
      {"text 1  done \nendpoint 1600", RecognitionOutcome::Kind::final_text, " done "},
      {"ready_steps 40", RecognitionOutcome::Kind::failed, "local_recognizer_overloaded"},
  };
  for (const Case& c : cases) {
    CaptureRig rig(c.script);
    auto recognizer = rig.open();
    ASSERT_TRUE(recognizer);
    ASSERT_EQ(recognizer->start_capture(), std::nullopt);
    rig.mic->feed(tone(1600));
    rig.mic->advance(100ms);
    PartialState partial{"", std::chrono::steady_clock::now() - 1s};
    std::vector<std::string> pushed;
    const StopFlag stop{false};
    auto outcome = recognizer->recognition_pass(
        partial, [&](std::string t) { pushed.push_back(std::move(t)); }, stop);
    EXPECT_EQ(outcome.kind, c.kind) << c.script;
    EXPECT_EQ(outcome.value, c.value) << c.script;
    EXPECT_TRUE(pushed.empty()) << c.script;
  }

  CaptureRig rig("text 1 a");
  auto recognizer = rig.open();
  ASSERT_EQ(recognizer->start_capture(), std::nullopt);
  rig.mic->feed(tone(3200));
  rig.mic->advance(100ms);
  (void)recognizer->stop_capture();
  ASSERT_EQ(recognizer->start_capture(), std::nullopt);
  EXPECT_EQ(recognizer->capture().pop_chunk(), std::nullopt);  // nothing from before the stop
  rig.mic->set_fail_start(true);
  (void)recognizer->stop_capture();
  EXPECT_EQ(recognizer->start_capture(), "microphone_unavailable");
}

TEST(SpeechRecognizer, OpeningStopsAtTheFirstFailure) {
  {
    CaptureRig rig("recognizer null");
    StopFlag stop{false};
    EXPECT_EQ(open_local_recognizer(rig.setup, rig.opener(), stop, nullptr).error(),
              "local_recognizer_unavailable");
  }
  {
    CaptureRig rig("stream null");
    StopFlag stop{false};
    EXPECT_EQ(open_local_recognizer(rig.setup, rig.opener(), stop, nullptr).error(),
              "local_recognizer_unavailable");
  }
  {
    CaptureRig rig("");
    StopFlag stop{false};
    auto refuse = [](ai::Delivered) -> std::expected<std::unique_ptr<ai::AudioInput>, std::string> {
      return std::unexpected("no sound server");
    };
    EXPECT_EQ(open_local_recognizer(rig.setup, refuse, stop, nullptr).error(),
              "microphone_unavailable");
    StopFlag stopped{true};
    EXPECT_EQ(open_local_recognizer(rig.setup, rig.opener(), stopped, nullptr).error(),
              "voice_cancelled");
  }
}

// The voice engine listens through the recogniser: loading, listening, a partial, the final.
TEST(SpeechRecognizerEngine, ListenReportsPartialsAndTheFinal) {
  CaptureRig rig("text 1600 ni hao\nendpoint 4800");
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<VoiceEvent> seen;
  bool notified = false;
  auto [link, handle] = make_voice_link(7, [&] {
    std::lock_guard lock(mutex);
    notified = true;
    changed.notify_all();
  });
  auto events = handle.events;
  auto parts = local_engine_parts(rig.setup, rig.opener(), pulse_audio_opener(),
                                  []() -> std::expected<std::unique_ptr<SpeechOutput>, Code> {
                                    return std::unexpected("tts_unavailable");
                                  });
  auto engine = start_voice_engine_thread(std::move(link), std::move(parts));
  ASSERT_TRUE(engine);
  ASSERT_TRUE(handle.mailbox->push(Listen{}));

  // Events arrive as the engine handles the wake-ups; take them until the final.
  auto collect_until = [&](auto done) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      {
        std::unique_lock lock(mutex);
        changed.wait_until(lock, give_up, [&] { return notified; });
        notified = false;
      }
      for (auto& e : events->take_all()) seen.push_back(std::move(e));
    }
  };
  collect_until([&] {
    for (const auto& e : seen) {
      if (auto* s = std::get_if<StatusEvent>(&e); s && s->state == "listening") return true;
    }
    return false;
  });
  ASSERT_TRUE(rig.mic && rig.mic->running());
  rig.mic->feed(tone(1600 * 3));
  rig.mic->advance(300ms);
  collect_until([&] {
    for (const auto& e : seen) {
      if (std::holds_alternative<FinalEvent>(e)) return true;
    }
    return false;
  });
  close_voice_engine(handle);
  engine->join();

  std::vector<std::string> states;
  std::optional<FinalEvent> final_event;
  for (const auto& e : seen) {
    if (auto* s = std::get_if<StatusEvent>(&e)) states.push_back(s->state);
    if (auto* f = std::get_if<FinalEvent>(&e)) final_event = *f;
  }
  EXPECT_EQ(states, (std::vector<std::string>{"ready", "loading", "listening", "waiting"}));
  ASSERT_TRUE(final_event);
  EXPECT_EQ(*final_event, (FinalEvent{7, 1, "ni hao"}));
}

}  // namespace
}  // namespace kesu::desktop_shell::speech
