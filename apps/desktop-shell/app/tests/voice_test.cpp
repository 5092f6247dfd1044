// The main thread's voice: the reply ids it remembers, the failure record it writes, and the
// engine's events and commands as the chat page sees them, with a scripted engine underneath.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "desktop-shell/app/dispatch.h"
#include "desktop-shell/app/operations.h"
#include "desktop-shell/app/voice.h"
#include "desktop-shell/app/voice_failure.h"
#include "desktop-shell/web/page_intake.h"
#include "platform/sim/shell_toolkit.h"

namespace kesu::desktop_shell {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using Json = nlohmann::json;

TEST(RecentIds, ForgetsTheIdFirstAddedAndKeepsARepeatedIdInItsPlace) {
  RecentIds ids;
  EXPECT_FALSE(ids.contains("a"));
  ids.insert("a");
  ids.insert("b");
  ids.insert("a");
  for (int i = 0; i < 510; ++i) ids.insert("n" + std::to_string(i));
  EXPECT_TRUE(ids.contains("a"));
  ids.insert("one more");
  EXPECT_FALSE(ids.contains("a"));
  EXPECT_TRUE(ids.contains("b"));
  ids.insert("a");  // back, as the newest: b goes now
  EXPECT_FALSE(ids.contains("b"));
  EXPECT_TRUE(ids.contains("n0"));
  ids.clear();
  EXPECT_FALSE(ids.contains("a"));
  EXPECT_FALSE(ids.contains("n509"));
}

class VoiceFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("voice-failure-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(profile());
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path profile() const { return root_ / "profile"; }
  fs::path record() const { return profile() / "last-voice-failure.json"; }
  std::string read(const fs::path& path) const {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path root_;
};

TEST_F(VoiceFailure, RecordsOnlyTheVoiceCodesAndOnlyTheLatest) {
  record_voice_failure(profile() / "window-position.json", "voice_cancelled");
  EXPECT_FALSE(fs::exists(record()));
  record_voice_failure(profile() / "window-position.json", "voice_busy");
  const Json first = Json::parse(read(record()));
  EXPECT_EQ(first["pid"], ::getpid());
  EXPECT_EQ(first["reason"], "voice_busy");
  EXPECT_EQ(first["schema"], "vaxo.voice-failure.v1");
  EXPECT_TRUE(first["utc_epoch_ms"].is_number_unsigned());
  EXPECT_EQ(read(record()), first.dump());  // compact, members in this order
  EXPECT_EQ(fs::status(record()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Two in a row (possibly in the same millisecond): both are written, the latest stays.
  record_voice_failure(profile() / "window-position.json", "tts_failed");
  EXPECT_EQ(Json::parse(read(record()))["reason"], "tts_failed");
  EXPECT_EQ(std::distance(fs::directory_iterator(profile()), fs::directory_iterator()), 1);
}

TEST_F(VoiceFailure, NeverWritesThroughOrOverALink) {
  const struct {
    const char* what;
    std::function<fs::path()> arrange;  // the window-position path to record beside
    std::function<void()> check;
  } cases[] = {
      {"a profile folder that is a link",
       [&] {
         fs::create_directory_symlink(profile(), root_ / "linked");
         return root_ / "linked" / "window-position.json";
       },
       [&] { EXPECT_FALSE(fs::exists(record())); }},
      {"a record that is a link",
       [&] {
         std::ofstream(root_ / "elsewhere") << "x";
         fs::create_symlink(root_ / "elsewhere", record());
         return profile() / "window-position.json";
       },
       [&] {
         EXPECT_TRUE(fs::is_symlink(record()));
         EXPECT_EQ(read(root_ / "elsewhere"), "x");
       }},
      {"a record too large to be ours",
       [&] {
         std::ofstream(record()) << std::string(1025, 'x');
         return profile() / "window-position.json";
       },
       [&] { EXPECT_EQ(fs::file_size(record()), 1025u); }},
      {"a relative path", [&] { return fs::path("profile/window-position.json"); }, [] {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    record_voice_failure(c.arrange(), "voice_busy");
    c.check();
  }
}

// The main thread with its chat page on the stand-in, and an engine whose every part is
// scripted: no recogniser assets, no local synthesis, and a system voice that speaks until told.
class MainThreadVoice : public ::testing::Test {
 protected:
  struct Voice {
    std::mutex mutex;
    bool busy = false;
    std::shared_ptr<speech::WakeSignal> wake;
  };
  class ScriptedVoice final : public speech::SpeechOutput {
   public:
    explicit ScriptedVoice(std::shared_ptr<Voice> v) : v_(std::move(v)) {}
    std::optional<speech::Code> speak(std::string_view) override {
      std::lock_guard lock(v_->mutex);
      v_->busy = true;
      return std::nullopt;
    }
    speech::PollResult poll() override {
      std::lock_guard lock(v_->mutex);
      return speech::PollResult{v_->busy, std::nullopt};
    }
    void stop() override {
      std::lock_guard lock(v_->mutex);
      v_->busy = false;
    }
    void set_notifier(std::shared_ptr<speech::WakeSignal> wake) override {
      std::lock_guard lock(v_->mutex);
      v_->wake = std::move(wake);
    }

   private:
    std::shared_ptr<Voice> v_;
  };

  void SetUp() override {
    auto [sender, receiver] = make_ui_channel([this] {
      std::lock_guard lock(mutex_);
      ++posted_;
      condition_.notify_all();
    });
    receiver_.emplace(std::move(receiver));
    state_.ui_sender = sender;
    auto store = web::open_web_data_store(toolkit_, "dev_1", 14);
    ASSERT_TRUE(store);
    const char* page = "https://chat.example/?device=d";
    auto handle = web::create_web_view(**store, {.transparent = false,
                                                 .page_url = *base::url::Url::parse(page),
                                                 .host = nullptr,
                                                 .frame = {0, 0, 400, 300},
                                                 .sender = sender,
                                                 .toolkit = &toolkit_,
                                                 .intake = {},
                                                 .serve = {}});
    ASSERT_TRUE(handle);
    auto* view = toolkit_.web_store()->views().back();
    (void)view->navigate({.url = page});
    view->on_call([this](const platform::sim::Delivery& d) { delivered_.push_back(d.argument); });
    state_.chat_web_view = std::move(*handle);
    state_.voice_engine_parts = [voice = voice_] {
      return speech::engine_parts_without_assets(
          [voice]() -> std::expected<std::unique_ptr<speech::SpeechOutput>, speech::Code> {
            return std::make_unique<ScriptedVoice>(voice);
          });
    };
  }
  void TearDown() override { ops::stop_voice(state_); }

  void page(std::string_view text) {
    auto message = decode_page_message(text);
    ASSERT_TRUE(message) << text;
    main_thread_dispatch(*main_, state_, UiEvent{ui_events::PageMessage{*message, false}});
  }
  // Runs what the engine posted until `count` page events were delivered.
  Lines delivered(std::size_t count) {
    while (delivered_.size() < count) {
      std::unique_lock lock(mutex_);
      if (!condition_.wait_for(lock, std::chrono::seconds(20), [&] { return posted_ > 0; })) {
        break;
      }
      --posted_;
      lock.unlock();
      while (auto event = receiver_->try_receive()) {
        main_thread_dispatch(*main_, state_, std::move(*event));
      }
    }
    return std::exchange(delivered_, {});
  }
  void finish_speaking() {
    std::lock_guard lock(voice_->mutex);
    voice_->busy = false;
    voice_->wake->raise(speech::WakeSignal::kSystemVoice);
  }

  platform::sim::ShellToolkit toolkit_{[](const std::string&) {}};
  std::shared_ptr<MainThread> main_ = std::make_shared<MainThread>(toolkit_);
  std::optional<UiReceiver> receiver_;
  AppState state_;
  std::shared_ptr<Voice> voice_ = std::make_shared<Voice>();
  Lines delivered_;
  std::mutex mutex_;
  std::condition_variable condition_;
  int posted_ = 0;
};

TEST_F(MainThreadVoice, RepliesAreSpokenOnceEvenAfterAPageReload) {
  page(R"({"type":"voice_engine","generation":1,"enabled":true})");
  EXPECT_EQ(
      delivered(2),
      (Lines{
          R"({"generation":1,"reason":"","state":"loading","type":"voice_status"})",
          R"({"generation":1,"reason":"","reply_record_id":null,"state":"ready","type":"voice_status"})"}));
  page(R"({"type":"voice_reply","generation":1,"runtime_id":null,"record_id":"r1","text":"你好"})");
  EXPECT_EQ(
      delivered(1),
      Lines{
          R"({"generation":1,"reason":"tts_assets_missing","reply_record_id":"r1","state":"speaking","type":"voice_status"})"});
  EXPECT_TRUE(state_.voice_speaking);
  finish_speaking();
  EXPECT_EQ(
      delivered(1),
      Lines{
          R"({"generation":1,"reason":"","reply_record_id":"r1","state":"ready","type":"voice_status"})"});
  EXPECT_FALSE(state_.pending_reply_record_id);

  // The reloaded page starts its voice session anew (its generations from 0 again).
  page(R"({"type":"ready"})");
  page(R"({"type":"voice_engine","generation":1,"enabled":true})");
  (void)std::exchange(delivered_, {});
  page(R"({"type":"voice_reply","generation":1,"runtime_id":null,"record_id":"r1","text":"你好"})");
  EXPECT_EQ(
      delivered_,
      Lines{
          R"({"generation":1,"reason":"voice_reply_duplicate","reply_record_id":"r1","state":"ready","type":"voice_status"})"});
  delivered_.clear();

  // Stopping the voice forgets the ids: the same reply is taken again, by a new engine run
  // (which finds local synthesis missing anew).
  const auto run = state_.voice_run_counter;
  ops::stop_voice(state_);
  EXPECT_EQ(delivered_,
            Lines{R"({"generation":1,"reason":"","state":"off","type":"voice_status"})"});
  delivered_.clear();
  EXPECT_EQ(state_.voice_run_counter, run + 1);
  page(R"({"type":"voice_reply","generation":1,"runtime_id":null,"record_id":"r1","text":"你好"})");
  EXPECT_EQ(
      delivered(2),
      (Lines{
          R"({"generation":1,"reason":"","reply_record_id":null,"state":"ready","type":"voice_status"})",
          R"({"generation":1,"reason":"tts_assets_missing","reply_record_id":"r1","state":"speaking","type":"voice_status"})"}));
}

TEST_F(MainThreadVoice, EventsOfAnotherRunAreDroppedAndUnavailableEndsTheEngine) {
  ops::start_voice_engine(state_);
  ASSERT_TRUE(state_.voice_mailbox);
  ops::start_voice_engine(state_);  // one engine only
  EXPECT_EQ(
      delivered(1),
      Lines{
          R"({"generation":0,"reason":"","reply_record_id":null,"state":"ready","type":"voice_status"})"});
  auto& events = *state_.voice_mailbox->events;
  const auto run = state_.voice_run_counter;
  events.push(speech::FinalEvent{run + 5, 1, "旧"});
  events.push(speech::StatusEvent{run, "unavailable", "microphone_unavailable"});
  events.push(speech::FinalEvent{run, 1, "晚了"});
  handle_voice_events(state_);
  EXPECT_EQ(
      delivered_,
      Lines{
          R"({"generation":0,"reason":"microphone_unavailable","reply_record_id":null,"state":"unavailable","type":"voice_status"})"});
  EXPECT_FALSE(state_.voice_mailbox);
  EXPECT_EQ(state_.voice_state_text, "off");
  EXPECT_EQ(state_.voice_run_counter, run + 1);
}

TEST_F(MainThreadVoice, StopReadingAnswersThePageWithoutAnEngine) {
  ops::stop_reading(state_);
  ops::pause_voice(state_);
  EXPECT_EQ(delivered_, (Lines{R"({"type":"stop_reading"})", R"({"type":"stop_reading"})"}));
  EXPECT_FALSE(state_.voice_mailbox);
}

}  // namespace
}  // namespace kesu::desktop_shell
