// The hotkey-status watch on real threads, a real folder and its real limit: it ends when the
// agent's status reaches the wanted revision, at once for a folder that cannot be watched, and
// at its limit (moved by a later save) when the status never comes.
#include "desktop-shell/app/workers.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "desktop-shell/plugins/tests/manifests.h"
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
  void TearDown() override {
    std::error_code ignored;  // a test that stopped early may have left its folder unreadable
    fs::permissions(dir_ / "unreadable", fs::perms::owner_all, ignored);
    fs::remove_all(dir_);
  }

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

  void write_status(std::uint64_t revision) { write_status_in(dir_, revision); }
  static void write_status_in(const fs::path& dir, std::uint64_t revision) {
    device_link::hotkeys::HotkeyStatus status;
    status.revision = revision;
    ASSERT_TRUE(device_link::hotkeys::save_status(dir, status));
  }
  int posted() {
    std::lock_guard lock(mutex_);
    return posted_;
  }
  static long long to_ms(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }

  fs::path dir_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int posted_ = 0;
  std::optional<UiSender> sender_;
  std::optional<UiReceiver> receiver_;
};

TEST_F(Watch, TheAwaitedRevisionWrittenTwoSecondsLaterEndsTheWatch) {
  write_status(1);  // an older revision does not end it
  auto wanted = std::make_shared<std::atomic<std::uint64_t>>(2);
  const auto started = Clock::now();
  // A limit far beyond the test's own wait: an event then means the status ended the watch.
  std::thread watch([&] { watch_path(dir_, wanted, *sender_, std::chrono::minutes(10)); });
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the agent takes its time
  EXPECT_EQ(posted(), 0) << "the watch ended before the awaited status was written";
  write_status(2);
  EXPECT_TRUE(wait_for_event(std::chrono::seconds(120)));
  watch.join();
  const auto took = Clock::now() - started;
  EXPECT_GE(took, std::chrono::seconds(2));
  RecordProperty("ended_after_ms", static_cast<int>(to_ms(took)));
}

// Each case gets a limit far beyond the test's own wait, so an event means the watch gave up on
// the folder at once. As root (who lists any folder) the unreadable folder is watched by a child
// process running as user 65534.
TEST_F(Watch, AFolderThatCannotBeWatchedEndsAtOnce) {
  std::ofstream(dir_ / "file") << "not a folder";
  fs::create_directories(dir_ / "unreadable");
  write_status_in(dir_ / "unreadable", 1);  // readable through the folder, but not awaited
  fs::permissions(dir_ / "unreadable", fs::perms::owner_write | fs::perms::owner_exec |
                                           fs::perms::group_write | fs::perms::group_exec |
                                           fs::perms::others_write | fs::perms::others_exec);
  const struct {
    const char* name;
    fs::path profile;
    bool as_nobody;
  } cases[] = {
      {"missing", dir_ / "missing", false},
      {"a file", dir_ / "file", false},
      // Cut at its NUL, the path would name the watchable test folder.
      {"a NUL byte", fs::path(dir_.native() + std::string(1, '\0') + "x"), false},
      {"unreadable", dir_ / "unreadable", ::geteuid() == 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wanted = std::make_shared<std::atomic<std::uint64_t>>(2);
    if (!c.as_nobody) {
      watch_path(c.profile, wanted, *sender_, std::chrono::minutes(10));
      EXPECT_TRUE(wait_for_event(std::chrono::seconds(0)));
      continue;
    }
    const auto started = Clock::now();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(120);  // a watch that never ends fails the test instead of holding it
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        ::_exit(77);
      }
      if (DIR* listed = ::opendir(c.profile.c_str())) {
        ::closedir(listed);
        ::_exit(78);  // still readable: nothing shown
      }
      auto [sender, receiver] = make_ui_channel([] {});
      watch_path(c.profile, wanted, sender, std::chrono::minutes(10));
      auto event = receiver.try_receive();
      ::_exit(event && std::holds_alternative<ui_events::HotkeyStatusChanged>(*event) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the watch as user 65534 did not end by itself";
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot become user 65534 here";
    if (WEXITSTATUS(status) == 78) GTEST_SKIP() << "user 65534 can still list the folder";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "no event from the unreadable folder";
    RecordProperty("unreadable_ended_after_ms", static_cast<int>(to_ms(Clock::now() - started)));
  }
}

TEST_F(Watch, AStatusThatNeverComesEndsAfterFifteenSeconds) {
  auto wanted = std::make_shared<std::atomic<std::uint64_t>>(2);
  const auto started = Clock::now();
  std::thread watch([&] { watch_path(dir_, wanted, *sender_); });
  write_status(1);  // a change in the folder, but not the awaited revision
  EXPECT_TRUE(wait_for_event(kHotkeyStatusWait + std::chrono::seconds(120)));
  watch.join();
  const auto took = Clock::now() - started;
  EXPECT_GE(took, kHotkeyStatusWait);
  RecordProperty("ended_after_ms", static_cast<int>(to_ms(took)));
}

TEST_F(Watch, ASecondSaveMovesTheLimit) {
  constexpr auto limit = std::chrono::seconds(3);
  auto wanted = std::make_shared<std::atomic<std::uint64_t>>(2);
  std::thread watch([&] { watch_path(dir_, wanted, *sender_, limit); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  if (posted() != 0) {
    watch.join();
    GTEST_SKIP() << "the machine took longer than the limit to start the watch";
  }
  // The main thread raises the wanted revision when it saves; the agent's older status follows.
  const auto raised = Clock::now();
  wanted->store(3);
  write_status(2);
  EXPECT_TRUE(wait_for_event());
  watch.join();
  EXPECT_GE(Clock::now() - raised, limit);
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

// The remote-control checks on a real plugins folder, with the profile folder's reads stood in
// for: what they read, for which plugin, and what they post.
TEST_F(Watch, TheRemoteControlChecksCountOnlyTheRemoteControlPlugin) {
  using plugins::testing::lay_out;
  using plugins::testing::manifest_of;
  const fs::path with = dir_ / "with", other = dir_ / "other", empty = dir_ / "empty";
  lay_out(with, manifest_of(PluginKind::RemoteControl));
  lay_out(with, manifest_of(PluginKind::Menu));
  lay_out(other, manifest_of(PluginKind::Menu, "vaxo.remote-control"));  // its id, another kind
  ASSERT_TRUE(plugins::find_installed_plugin(other, "vaxo.remote-control"));
  fs::create_directories(empty);
  const struct {
    const char* name;
    std::optional<fs::path> plugins;
    nlohmann::json stored;  // what the view reader finds besides `installed`
    bool installed;
    bool on;
  } cases[] = {
      {"installed, switched on", with, {{"enabled", true}}, true, true},
      {"installed, switched off", with, {{"enabled", false}}, true, false},
      {"installed, enabled not a boolean", with, {{"enabled", 1}}, true, false},
      {"another kind under its id", other, {{"enabled", true}}, false, false},
      {"not installed", empty, {{"enabled", true}}, false, false},
      {"no plugins folder", std::nullopt, {{"enabled", true}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> reads_made;
    const RemoteReads reads{
        .config_enabled =
            [&](const fs::path& profile, const std::string& device) {
              reads_made.push_back("config " + profile.string() + " " + device);
              return c.stored["enabled"] == true;
            },
        .view =
            [&](bool installed, const fs::path& profile, const std::string& device) {
              reads_made.push_back("view " + profile.string() + " " + device);
              nlohmann::json view = c.stored;
              view["installed"] = installed;
              return view;
            }};
    if (c.plugins) {
      check_remote_plugin(*c.plugins, dir_, "dev-1", 5, reads, *sender_);
      auto checked = receiver_->try_receive();
      ASSERT_TRUE(checked);
      const auto& result = std::get<ui_events::RemotePluginChecked>(*checked);
      EXPECT_EQ(result.generation, 5u);
      EXPECT_EQ(result.enabled, c.stored["enabled"] == true && c.installed);
      // The configuration is read only for an installed plugin.
      EXPECT_EQ(reads_made, c.installed
                                ? std::vector<std::string>{"config " + dir_.string() + " dev-1"}
                                : std::vector<std::string>{});
    }
    reads_made.clear();
    build_remote_view_off_main(c.plugins, dir_, "dev-1", 9, true, reads, *sender_);
    auto ready = receiver_->try_receive();
    ASSERT_TRUE(ready);
    const auto& view = std::get<ui_events::RemoteViewReady>(*ready);
    EXPECT_EQ(view.generation, 9u);
    EXPECT_TRUE(view.update_watch);
    EXPECT_EQ(view.installed_and_enabled, c.on);
    EXPECT_EQ(view.event["installed"], c.installed);
    EXPECT_EQ(view.event["type"], "remote_control_state");
    EXPECT_EQ(reads_made, std::vector<std::string>{"view " + dir_.string() + " dev-1"});
  }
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
