// The hotkey-status watch on real threads and a real folder: it ends when the agent's status
// reaches the wanted revision, at once for a folder that cannot be watched, and at its limit
// when the status never comes.
#include "desktop-shell/app/workers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "device-link/hotkeys.h"

namespace kesu::desktop_shell {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class Watch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kesu-watch-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto [sender, receiver] = make_ui_channel([this] {
      std::lock_guard lock(mutex_);
      ++posted_;
      cv_.notify_all();
    });
    sender_.emplace(sender);
    receiver_.emplace(std::move(receiver));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Waits (generously) for the watch's one event; false when it never came.
  bool wait_posted(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return posted_ > 0; });
  }
  bool wait_for_event(std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (!wait_posted(limit)) return false;
    auto event = receiver_->try_receive();
    return event && std::holds_alternative<ui_events::HotkeyStatusChanged>(*event);
  }

  void write_status(std::uint64_t revision) {
    device_link::hotkeys::HotkeyStatus status;
    status.revision = revision;
    ASSERT_TRUE(device_link::hotkeys::save_status(dir_, status));
  }

  fs::path dir_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int posted_ = 0;
  std::optional<UiSender> sender_;
  std::optional<UiReceiver> receiver_;
};

TEST_F(Watch, EndsWhenTheAgentPublishesTheWantedRevision) {
  write_status(1);  // an older revision does not end it
  auto wanted = std::make_shared<std::atomic<std::uint64_t>>(2);
  // A limit far beyond the test's own wait: an event then means the status ended the watch.
  std::thread watch([&] { watch_path(dir_, wanted, *sender_, std::chrono::minutes(10)); });
  write_status(2);
  EXPECT_TRUE(wait_for_event(std::chrono::seconds(120)));
  watch.join();
}

TEST_F(Watch, AFolderThatCannotBeWatchedEndsAtOnce) {
  auto wanted = std::make_shared<std::atomic<std::uint64_t>>(2);
  const auto started = Clock::now();
  watch_path(dir_ / "missing", wanted, *sender_);
  EXPECT_TRUE(wait_for_event(std::chrono::seconds(0)));
  EXPECT_LT(Clock::now() - started, kHotkeyStatusWait);
}

TEST_F(Watch, AStatusThatNeverComesEndsAtTheLimit) {
  auto wanted = std::make_shared<std::atomic<std::uint64_t>>(2);
  const auto started = Clock::now();
  std::thread watch([&] { watch_path(dir_, wanted, *sender_, std::chrono::milliseconds(400)); });
  write_status(1);
  EXPECT_TRUE(wait_for_event());
  watch.join();
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(400));
}

TEST_F(Watch, ThePluginsViewArrivesWithItsGeneration) {
  fs::create_directories(dir_ / "plugins");
  check_plugin_folder(dir_ / "plugins", dir_, 7, *sender_);
  auto event = receiver_->try_receive();
  ASSERT_TRUE(event);
  const auto& ready = std::get<ui_events::PluginsViewReady>(*event);
  EXPECT_EQ(ready.generation, 7u);
  EXPECT_EQ(ready.event["type"], "plugins");
  EXPECT_EQ(ready.event["folder_available"], true);
}

class RemoteFiles : public Watch {
 protected:
  RemoteWatch watch() {
    std::ofstream(dir_ / "remote-control.config.sealed") << "c";
    std::ofstream(dir_ / "remote-control.status.json") << "{}";
    return {.counter = counter_,
            .started_with = counter_->load(),
            .config = dir_ / "remote-control.config.sealed",
            .ticket = dir_ / "remote-control.ticket.sealed",
            .status = dir_ / "remote-control.status.json",
            .manifest = std::nullopt,
            .ticket_stamp = file_stamp(dir_ / "remote-control.ticket.sealed"),
            .status_stamp = file_stamp(dir_ / "remote-control.status.json"),
            .period = std::chrono::milliseconds(20)};
  }
  std::vector<UiEvent> events() {
    std::vector<UiEvent> out;
    while (auto event = receiver_->try_receive()) out.push_back(std::move(*event));
    return out;
  }
  std::shared_ptr<std::atomic<std::uint64_t>> counter_ =
      std::make_shared<std::atomic<std::uint64_t>>(3);
};

TEST_F(RemoteFiles, AChangedStatusIsPostedAndARemovedConfigurationEndsTheWatcher) {
  std::thread watcher([this, w = watch()] { watch_remote_files(w, *sender_); });
  std::ofstream(dir_ / "remote-control.status.json") << "{\"state\":\"paired\"}";
  EXPECT_TRUE(wait_posted());
  fs::remove(dir_ / "remote-control.config.sealed");
  watcher.join();  // it ends by itself
  const auto all = events();
  ASSERT_FALSE(all.empty());
  for (const auto& event : all)
    EXPECT_TRUE(std::holds_alternative<ui_events::RemoteFilesChanged>(event));
}

TEST_F(RemoteFiles, AStoppedWatcherPostsNothingMore) {
  std::thread watcher([this, w = watch()] { watch_remote_files(w, *sender_); });
  ++*counter_;
  std::ofstream(dir_ / "remote-control.status.json") << "{\"state\":\"paired\"}";
  fs::remove(dir_ / "remote-control.config.sealed");
  watcher.join();
  EXPECT_TRUE(events().empty());
}

TEST_F(Watch, ThePointerTickerRunsUntilItsFlagIsCleared) {
  auto flag = std::make_shared<std::atomic<bool>>(true);
  std::thread ticker([this, flag] { pointer_watch_ticker(flag, *sender_); });
  EXPECT_TRUE(wait_posted());
  flag->store(false);
  ticker.join();  // it ends by itself
  const int after_stop = [this] {
    std::lock_guard lock(mutex_);
    return posted_;
  }();
  EXPECT_GE(after_stop, 1);
  while (auto event = receiver_->try_receive()) {
    EXPECT_TRUE(std::holds_alternative<ui_events::PointerWatchTick>(*event));
  }
}

TEST(FileStamps, AbsentFilesEqualEachOtherOnly) {
  EXPECT_EQ(file_stamp("/nonexistent/a"), file_stamp("/nonexistent/b"));
  EXPECT_NE(file_stamp("/nonexistent/a"), file_stamp("/"));
}

}  // namespace
}  // namespace kesu::desktop_shell
