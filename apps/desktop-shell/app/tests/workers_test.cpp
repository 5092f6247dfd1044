// The hotkey-status watch on real threads and a real folder: it ends when the agent's status
// reaches the wanted revision, at once for a folder that cannot be watched, and at its limit
// when the status never comes.
#include "desktop-shell/app/workers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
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
  bool wait_for_event(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [this] { return posted_ > 0; })) return false;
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

}  // namespace
}  // namespace kesu::desktop_shell
