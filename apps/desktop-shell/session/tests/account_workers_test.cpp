// The account workers and the task-state reporter on real threads against a launcher socket of
// the test: a waiting login holds neither the session reads nor the page's later answers, an
// overtaken login is answered at once, a cached ready reply is handed out again, and only the
// latest task value reaches the launcher.
#include "desktop-shell/session/account_workers.h"

#include <gtest/gtest.h>

#include <thread>

#include "desktop-shell/session/tests/test_launcher.h"

namespace kesu::desktop_shell::session {
namespace {

using testing::Posted;
using testing::reply_json;
using testing::TestLauncher;

// A gate the launcher's handler waits at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    open_cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    open_cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_cv_;
  bool open_ = false;
};

message::AuthRequest request(std::string operation, std::uint64_t id) {
  return {.operation = std::move(operation), .request_id = id, .generation = 5, .consent = false};
}

ui_events::AccountReply reply_of(UiEvent event) {
  auto* reply = std::get_if<ui_events::AccountReply>(&event);
  EXPECT_NE(reply, nullptr);
  return reply ? *reply : ui_events::AccountReply{};
}

const Json kReady = {
    {"status", "ready"}, {"token", "abcdefghijklmnop"}, {"generation", 0}, {"expires_at", -1}};
const Json kCancelled = {
    {"status", "temporarily_unavailable"},
    {"error",
     {{"code", "login_cancelled"}, {"stage", "login"}, {"message", "登录已取消；草稿保留。"}}}};

TEST(AccountWorkers, AWaitingLoginHoldsNeitherTheSessionReadNorTheLaterLogins) {
  Gate gate;
  std::atomic<int> logins = 0;
  TestLauncher launcher([&](int fd, const Json& r) {
    if (r["operation"] == "login") {
      if (++logins == 1) gate.wait();
      reply_json(fd, kCancelled);
    } else {
      reply_json(fd, Json{{"status", "logged_out"}});
    }
  });
  Posted posted;
  auto workers = start_account_workers(launcher.client(), posted.sender());
  ASSERT_TRUE(workers->queue(request("login", 1), 0));
  launcher.wait_for_requests(1);
  ASSERT_TRUE(workers->queue(request("login", 2), 0));
  ASSERT_TRUE(workers->queue(request("login", 3), 0));
  ASSERT_TRUE(workers->queue(request("session", 4), 0));

  auto session = reply_of(posted.next());  // while the first login still waits
  EXPECT_EQ(session.request_id, 4u);
  EXPECT_EQ(session.reply, (Json{{"status", "logged_out"}}));
  gate.open();
  EXPECT_EQ(reply_of(posted.next()).request_id, 1u);
  auto second = reply_of(posted.next());
  EXPECT_EQ(second.request_id, 2u);
  EXPECT_EQ(second.reply, (Json{{"status", "temporarily_unavailable"}}));
  auto third = reply_of(posted.next());
  EXPECT_EQ(third.request_id, 3u);
  EXPECT_EQ(third.reply, kCancelled);
  EXPECT_EQ(logins, 2);  // the second never reached the launcher
}

TEST(AccountWorkers, AReadyLoginIsHandedToTheNextLoginOfThePageAndLogoutForgetsIt) {
  Gate gate;
  std::atomic<int> asked = 0;
  TestLauncher launcher([&](int fd, const Json& r) {
    if (++asked == 1) gate.wait();
    reply_json(fd, r["operation"] == "logout" ? Json{{"status", "logged_out"}} : kReady);
  });
  Posted posted;
  auto workers = start_account_workers(launcher.client(), posted.sender());
  ASSERT_TRUE(workers->queue(request("register", 1), 0));
  launcher.wait_for_requests(1);
  // Queued while the first waits; its ready reply is cached after this job was queued.
  ASSERT_TRUE(workers->queue(request("login", 2), 0));
  gate.open();
  EXPECT_EQ(reply_of(posted.next()).reply, kReady);
  auto second = reply_of(posted.next());
  EXPECT_EQ(second.request_id, 2u);
  EXPECT_EQ(second.reply, kReady);
  EXPECT_EQ(asked, 1);  // the copy, without a second request

  ASSERT_TRUE(workers->queue(request("logout", 3), 0));
  EXPECT_EQ(reply_of(posted.next()).request_id, 3u);
  ASSERT_TRUE(workers->queue(request("login", 4), 0));
  EXPECT_EQ(reply_of(posted.next()).reply, kReady);
  EXPECT_EQ(asked, 3);  // asked again after the logout
}

TEST(AccountWorkers, JobsOfAnOlderPageAreDroppedAndTheWorkersEndWithTheirQueues) {
  TestLauncher launcher([&](int fd, const Json&) {
    reply_json(fd, Json{{"status", "logged_out"}});
  });
  Posted posted;
  auto workers = start_account_workers(launcher.client(), posted.sender());
  std::weak_ptr<AccountShared> shared = workers->shared();
  workers->reset(2);
  ASSERT_TRUE(workers->queue(request("session", 1), 1));
  ASSERT_TRUE(workers->queue(request("logout", 2), 1));
  ASSERT_TRUE(workers->queue(request("session", 3), 2));
  EXPECT_EQ(reply_of(posted.next()).request_id, 3u);
  EXPECT_EQ(launcher.requests().size(), 1u);

  workers.reset();
  for (int i = 0; i < 10000 && !shared.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(shared.expired());
}

TEST(TaskRunning, OnlyTheLatestValueIsSent) {
  TestLauncher launcher([&](int fd, const Json&) { reply_json(fd, Json{{"status", "ready"}}); });
  auto state = std::make_shared<TaskRunningState>();
  store_task_running(*state, true);
  store_task_running(*state, false);
  store_task_running(*state, true);
  std::thread reporter([&] { report_task_running(state, launcher.client()); });
  launcher.wait_for_requests(1);
  close_task_running(*state);
  reporter.join();
  store_task_running(*state, false);  // after the close: kept nowhere
  EXPECT_EQ(
      launcher.requests(),
      std::vector<std::string>{
          R"({"consent":false,"generation":0,"nonce":"N","operation":"task_running_state","task_running":true})"});
}

}  // namespace
}  // namespace kesu::desktop_shell::session
