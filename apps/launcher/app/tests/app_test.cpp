// The launcher's application pieces on the platform's stand-in: alert answers and the safe
// default, the delegate's handlers, the power callback, work hopping to the main thread, and the
// browser.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/testing/scratch_dir.h"
#include "launcher/app/alert.h"
#include "launcher/app/app_delegate.h"
#include "launcher/app/browser.h"
#include "launcher/app/main_thread.h"
#include "launcher/app/power_events.h"
#include "platform/main_queue.h"
#include "platform/run_loop.h"
#include "platform/sim/sim.h"

namespace kesu::launcher {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Style = platform::alert::Style;

class StandIn : public ::testing::Test {
 protected:
  platform::sim::Sim* use(const std::string& members) {
    auto scenario = platform::sim::read_scenario(
        R"({"displays":[{"id":1,"main":true,"bounds":[0,0,1440,900]}],"alert_log":")" +
        log().string() + "\"" + members + "}");
    EXPECT_TRUE(scenario.has_value()) << scenario.error();
    auto s = platform::sim::use(*scenario);
    EXPECT_TRUE(s.has_value()) << s.error();
    return *s;
  }
  [[nodiscard]] fs::path log() const { return dir_ / "alerts.jsonl"; }
  [[nodiscard]] std::string logged() const { return kesu::testing::read_bytes(log()); }

  kesu::testing::ScratchDir dir_;
};

TEST_F(StandIn, AnAnswerThatNamesNoButtonCountsAsTheLastButton) {
  use(R"(,"alert_answers":[1,0,2,-1,9223372036854775807])");
  const struct { std::size_t expected; } answers[] = {{1}, {0}, {1}, {1}, {1}};
  for (const auto& a : answers) {
    EXPECT_EQ(show_alert("T", "X", Style::informational, {"确定", "取消"}), a.expected);
  }
  EXPECT_EQ(show_alert("T", "X", Style::warning, {"确定"}), 0u);  // the queue is empty
  EXPECT_EQ(show_alert("T", "X", Style::warning, {}), 0u);
  // An alert that cannot be shown (off the main thread) answers the last button too.
  EXPECT_EQ(std::async(std::launch::async,
                       [] {
                         return show_alert("T", "X", Style::warning, {"现在安装", "稍后"});
                       })
                .get(),
            1u);
}

TEST_F(StandIn, QuestionsGoOnOnlyForTheirYesButton) {
  use(R"(,"alert_answers":[0,1,5,0,1])");
  EXPECT_TRUE(confirm_forget_local());
  EXPECT_FALSE(confirm_forget_local());
  EXPECT_FALSE(confirm_forget_local());  // no button's index: "取消"
  EXPECT_TRUE(confirm_interrupting_task(6));
  EXPECT_FALSE(confirm_update_install("Tavren 0.4.33 已可安装"));
  EXPECT_FALSE(confirm_interrupting_task(5));  // no answer left: the last button, "取消"
  alert_login_profile_unusable(FlowError{"profile_sha256_mismatch", "configuration"});
  EXPECT_EQ(
      logged(),
      R"({"title":"删除本地登记信息","text":"请先在账号页面撤销此设备并退出账号。要删除当前 macOS 用户保存的Tavren登记信息吗？此操作不会删除云端记录或其他应用数据。","style":"informational","buttons":["确定","取消"],"answer":0})"
      "\n"
      R"({"title":"删除本地登记信息","text":"请先在账号页面撤销此设备并退出账号。要删除当前 macOS 用户保存的Tavren登记信息吗？此操作不会删除云端记录或其他应用数据。","style":"informational","buttons":["确定","取消"],"answer":1})"
      "\n"
      R"({"title":"删除本地登记信息","text":"请先在账号页面撤销此设备并退出账号。要删除当前 macOS 用户保存的Tavren登记信息吗？此操作不会删除云端记录或其他应用数据。","style":"informational","buttons":["确定","取消"],"answer":5})"
      "\n"
      R"({"title":"Tavren","text":"AI 正在执行任务，退出Tavren会中断它。要继续吗？","style":"warning","buttons":["继续","取消"],"answer":0})"
      "\n"
      R"({"title":"Tavren更新","text":"Tavren 0.4.33 已可安装","style":"informational","buttons":["现在安装","稍后"],"answer":1})"
      "\n"
      R"({"title":"Tavren","text":"AI 正在执行任务，停止设备连接会中断它。要继续吗？","style":"warning","buttons":["继续","取消"],"answer":1})"
      "\n"
      R"({"title":"Tavren","text":"登录配置校验失败，请使用运营方提供的完整安装包。","style":"warning","buttons":["确定"],"answer":0})"
      "\n");
}

TEST_F(StandIn, TheFirstDelegateInstallationWinsAndOnlyTagsOneToSixReachIt) {
  platform::sim::Sim* s = use("");
  std::vector<std::string> seen;
  install_app_delegate([&] { seen.push_back("reopen"); },
                       [&](std::int64_t tag) {
                         seen.push_back("menu " + std::to_string(tag));
                         if (tag == 6) platform::main_queue::stop();
                       });
  install_app_delegate([&] { seen.push_back("second reopen"); },
                       [&](std::int64_t) { seen.push_back("second menu"); });
  for (const char* line :
       {R"({"op":"reopen"})", R"({"op":"menu","tag":0})", R"({"op":"menu","tag":7})",
        R"({"op":"menu"})", R"({"op":"menu","tag":-1})", R"({"op":"menu","tag":1})",
        R"({"op":"menu","tag":6})"}) {
    ASSERT_TRUE(s->apply(line).has_value()) << line;
  }
  run_application();
  EXPECT_EQ(seen, (std::vector<std::string>{"reopen", "menu 1", "menu 6"}));
  EXPECT_TRUE(VaxoLauncherAppDelegate().should_handle_reopen(true));
}

TEST(PowerEvents, QuestionsAreAllowedAndEveryWakeAndSleepIsPosted) {
  using platform::power::Message;
  struct Connection final : platform::power::Connection {
    std::shared_ptr<platform::RunLoop::Source> run_loop_source() override { return nullptr; }
    void allow_power_change(platform::power::NotificationId id) override { allowed.push_back(id); }
    std::vector<platform::power::NotificationId> allowed;
  } connection;
  std::vector<bool> posted;
  PowerContext context;
  context.sink = [&](bool awake) { posted.push_back(awake); };
  context.connection = &connection;
  power_event_callback(context, Message::system_has_powered_on, 1);
  power_event_callback(context, Message::system_has_powered_on, 2);  // a wake right after one
  power_event_callback(context, Message::can_system_sleep, 3);
  power_event_callback(context, Message::system_will_sleep, 4);
  EXPECT_FALSE(context.last_wake.has_value());  // a sleep forgets the last wake
  power_event_callback(context, Message::system_will_power_on, 5);
  power_event_callback(context, Message::system_will_not_sleep, 6);
  EXPECT_EQ(posted, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(connection.allowed, (std::vector<platform::power::NotificationId>{3, 4}));

  // A message that arrives while the sink still handles one is answered, not posted.
  posted.clear();
  context.sink = [&](bool awake) {
    posted.push_back(awake);
    power_event_callback(context, Message::system_will_sleep, 8);
    power_event_callback(context, Message::system_has_powered_on, 9);
  };
  power_event_callback(context, Message::system_has_powered_on, 7);
  EXPECT_EQ(posted, (std::vector<bool>{true}));
  EXPECT_EQ(connection.allowed.back(), 8);
  EXPECT_FALSE(context.in_callback);

  // With a minimum interval (the launcher keeps it zero) a wake too soon after one is dropped.
  posted.clear();
  context.sink = [&](bool awake) { posted.push_back(awake); };
  context.min_wake_interval = std::chrono::hours(1);
  power_event_callback(context, Message::system_has_powered_on, 10);
  EXPECT_TRUE(posted.empty());
}

TEST(PowerEvents, TheStopSourceEndsTheThreadsRunLoop) {
  std::promise<std::shared_ptr<platform::RunLoop::Source>> made;
  std::promise<std::shared_ptr<platform::RunLoop>> loop_of;
  std::thread power_thread([&] {
    auto stop = std::make_shared<platform::RunLoop::Source>(stop_current_run_loop);
    auto loop = platform::RunLoop::current();
    loop->add_source(stop);
    made.set_value(stop);
    loop_of.set_value(loop);
    loop->run();
    loop->remove_source(stop);
  });
  auto stop = made.get_future().get();
  auto loop = loop_of.get_future().get();
  stop->signal();
  loop->wake();
  power_thread.join();  // returns only once the loop stopped
}

TEST(MainThread, HoppedWorkRunsOnceOnTheMainThread) {
  bool on_main = false;
  int runs = 0;
  std::thread([&] {
    main_thread_hop([&] {
      on_main = platform::main_queue::on_main_thread();
      ++runs;
    });
    main_thread_hop([] { platform::main_queue::stop(); });
  }).join();
  run_application();
  EXPECT_TRUE(on_main);
  EXPECT_EQ(runs, 1);
}

TEST_F(StandIn, ABrowserTextThatIsNoUrlOpensNothing) {
  const fs::path browser = dir_ / "browser.sh";
  const fs::path seen = dir_ / "seen";
  std::ofstream(browser) << "#!/bin/sh\nprintf '%s' \"$1\" >" << seen.string() << "\n";
  fs::permissions(browser, fs::perms::owner_all);
  use(R"(,"browser":")" + browser.string() + "\"");
  EXPECT_EQ(open_url_in_browser("not a url"),
            std::unexpected(std::string("nsworkspace_open_url_failed")));
  EXPECT_EQ(open_url_in_browser("https://id.kesu.test:99999/"),
            std::unexpected(std::string("nsworkspace_open_url_failed")));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(seen));
  // The browser gets the URL's serialisation.
  ASSERT_TRUE(open_url_in_browser("HTTPS://ID.kesu.test:443/auth?x=a b").has_value());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string text;
  while (text.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    std::ifstream in(seen);
    std::getline(in, text);
  }
  EXPECT_EQ(text, "https://id.kesu.test/auth?x=a%20b");

  use(R"(,"browser":")" + (dir_ / "missing").string() + "\"");
  EXPECT_EQ(open_url_in_browser("https://id.kesu.test/"),
            std::unexpected(std::string("nsworkspace_open_url_failed")));
}

}  // namespace
}  // namespace kesu::launcher
