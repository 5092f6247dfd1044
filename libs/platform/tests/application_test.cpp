// The application's facilities with real threads and processes: the main queue, texts for the
// user interface, and the stand-in's alerts, delegate events, power connections and browser.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "base/testing/scratch_dir.h"
#include "platform/alert.h"
#include "platform/app_delegate.h"
#include "platform/browser.h"
#include "platform/main_queue.h"
#include "platform/ns_string.h"
#include "platform/power.h"
#include "platform/run_loop.h"
#include "platform/sim/sim.h"
#include "platform/status_item.h"

namespace kesu::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using kesu::testing::read_bytes;
using Scratch = kesu::testing::ScratchDir;

sim::Sim* use(const std::string& members) {
  auto scenario = sim::read_scenario(
      R"({"displays":[{"id":1,"main":true,"bounds":[0,0,1440,900]}])" + members + "}");
  EXPECT_TRUE(scenario.has_value()) << scenario.error();
  auto s = sim::use(*scenario);
  EXPECT_TRUE(s.has_value()) << s.error();
  return *s;
}

struct Posted {
  std::vector<int>* order;
  int n;
};

TEST(MainQueue, RunsPostedWorkInOrderOnTheMainThreadUntilStopped) {
  main_queue::stop();
  main_queue::run();  // a stop that came first: returns at once
  ASSERT_TRUE(main_queue::on_main_thread());
  std::vector<int> order;
  bool off_main = false;
  std::thread other([&] {
    off_main = !main_queue::on_main_thread();
    for (int i = 0; i < 3; ++i) {
      main_queue::post(
          [](void* p) {
            auto* posted = static_cast<Posted*>(p);
            posted->order->push_back(posted->n);
            delete posted;
          },
          new Posted{&order, i});
    }
    main_queue::post([](void*) { main_queue::stop(); }, nullptr);
  });
  main_queue::run();
  other.join();
  EXPECT_TRUE(off_main);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(MainQueue, TerminateEndsTheProcessWithStatusZeroFromTheLoop) {
  EXPECT_EXIT(
      {
        std::thread([] { main_queue::terminate(); }).detach();
        main_queue::run();
        std::_Exit(3);  // never reached
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(NsString, TextsWithNulOrNotUtf8BecomeEmpty) {
  EXPECT_EQ(ns_string("确定"), "确定");
  EXPECT_EQ(ns_string(std::string_view("a\0b", 3)), "");
  EXPECT_EQ(ns_string("\xff"), "");
  EXPECT_EQ(ns_string(""), "");
}

TEST(StandIn, AlertsAreLoggedAndAnsweredFromTheQueueThenByTheLastButton) {
  Scratch dir;
  const fs::path log = dir.root() / "alerts.jsonl";
  use(R"(,"alert_log":")" + log.string() + R"(","alert_answers":[0,7])");
  const alert::Alert ask{
      "删除本地登记信息", std::string("a\0b", 3), alert::Style::warning, {"确定", "取消"}};
  EXPECT_EQ(alert::run_modal(ask), 0);
  EXPECT_EQ(alert::run_modal(ask), 7);  // the queue may answer what no button is
  EXPECT_EQ(alert::run_modal(ask), 1);
  EXPECT_EQ(alert::run_modal({"T", "X", alert::Style::informational, {}}), 0);
  // Off the main thread nothing is shown or logged.
  EXPECT_EQ(std::async(std::launch::async, [&] { return alert::run_modal(ask); }).get(),
            std::nullopt);
  EXPECT_EQ(
      read_bytes(log),
      R"({"title":"删除本地登记信息","text":"","style":"warning","buttons":["确定","取消"],"answer":0})"
      "\n"
      R"({"title":"删除本地登记信息","text":"","style":"warning","buttons":["确定","取消"],"answer":7})"
      "\n"
      R"({"title":"删除本地登记信息","text":"","style":"warning","buttons":["确定","取消"],"answer":1})"
      "\n"
      R"({"title":"T","text":"X","style":"informational","buttons":[],"answer":0})"
      "\n");
}

TEST(StandIn, StatusItemCallsAreLoggedOnlyFromTheMainThread) {
  Scratch dir;
  const fs::path log = dir.root() / "status.jsonl";
  use(R"(,"status_log":")" + log.string() + "\"");
  status_item::remove();  // no item yet: still one line
  const status_item::Shown shown{
      "T", "\xff", "M", {status_item::Item{7, "a\"b", false}, status_item::Separator{}}};
  std::async(std::launch::async, [&] { status_item::show(shown); }).get();
  std::async(std::launch::async, [] { status_item::remove(); }).get();
  status_item::show(shown);
  EXPECT_EQ(
      read_bytes(log),
      R"({"removed":true})"
      "\n"
      R"({"items":[{"enabled":false,"tag":7,"title":"a\"b"},{"separator":true}],"menu":"M","title":"T","tooltip":""})"
      "\n");
}

class Recorder final : public application::Delegate {
 public:
  bool should_handle_reopen(bool) override {
    events.push_back("reopen");
    return true;
  }
  void menu_action(std::optional<std::int64_t> tag) override {
    events.push_back(tag ? "menu " + std::to_string(*tag) : "menu without sender");
    if (tag == 99) main_queue::stop();
  }
  std::vector<std::string> events;
};

TEST(StandIn, DelegateEventsArriveOnTheMainQueue) {
  sim::Sim* s = use("");
  Recorder recorder;
  application::set_activation_policy_accessory();
  application::set_delegate(&recorder);
  for (const char* line : {R"({"op":"reopen"})", R"({"op":"menu","tag":3})", R"({"op":"menu"})",
                           R"({"op":"menu","tag":99})"}) {
    ASSERT_TRUE(s->apply(line).has_value()) << line;
  }
  EXPECT_TRUE(recorder.events.empty());  // nothing before the loop runs
  main_queue::run();
  application::set_delegate(nullptr);
  EXPECT_EQ(recorder.events,
            (std::vector<std::string>{"reopen", "menu 3", "menu without sender", "menu 99"}));
}

TEST(StandIn, PowerMessagesReachTheRegisteringThreadsRunLoopUntilDeregistered) {
  sim::Sim* s = use("");
  struct Seen {
    power::Message message;
    power::NotificationId id;
    bool on_power_thread;
  };
  std::vector<Seen> seen;
  std::promise<std::shared_ptr<RunLoop>> started;
  std::thread power_thread([&] {
    const auto me = std::this_thread::get_id();
    std::unique_ptr<power::Connection> connection;
    connection = power::register_for_system_power([&](power::Message m, power::NotificationId id) {
      seen.push_back({m, id, std::this_thread::get_id() == me});
      if (m != power::Message::system_has_powered_on) connection->allow_power_change(id);
    });
    ASSERT_NE(connection, nullptr);
    auto source = connection->run_loop_source();
    ASSERT_NE(source, nullptr);
    auto loop = RunLoop::current();
    loop->add_source(source);
    started.set_value(loop);
    loop->run();
    loop->remove_source(source);
  });
  auto loop = started.get_future().get();
  for (const char* m : {"can_sleep", "will_sleep", "powered_on", "powered_on"}) {
    ASSERT_TRUE(s->apply(std::string(R"({"op":"power","message":")") + m + "\"}").has_value());
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (s->application().allowed_power_changes().size() < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(20ms);
  loop->perform([] { RunLoop::current()->stop(); });
  power_thread.join();
  ASSERT_EQ(seen.size(), 4u);
  const power::Message expected[] = {
      power::Message::can_system_sleep, power::Message::system_will_sleep,
      power::Message::system_has_powered_on, power::Message::system_has_powered_on};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(seen[i].message, expected[i]) << i;
    EXPECT_TRUE(seen[i].on_power_thread) << i;
  }
  EXPECT_NE(seen[2].id, seen[3].id);
  EXPECT_EQ(s->application().allowed_power_changes(),
            (std::vector<power::NotificationId>{seen[0].id, seen[1].id}));

  // A connection that is gone is told nothing.
  std::vector<power::Message> late;
  {
    auto connection =
        power::register_for_system_power([&](power::Message m, auto) { late.push_back(m); });
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(s->apply(R"({"op":"power","message":"will_sleep"})").has_value());
  }
  auto here = RunLoop::current();
  here->perform([] { RunLoop::current()->stop(); });
  here->run();
  EXPECT_TRUE(late.empty());
}

TEST(StandIn, PowerKnobsFailEachRegistrationStep) {
  use(R"(,"knobs":{"power_register_fails":true})");
  EXPECT_EQ(power::register_for_system_power([](auto, auto) {}), nullptr);
  use(R"(,"knobs":{"power_source_fails":true})");
  auto connection = power::register_for_system_power([](auto, auto) {});
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->run_loop_source(), nullptr);
}

TEST(StandIn, TheBrowserGetsTheUrlAsItsOnlyArgumentWithoutAShell) {
  Scratch dir;
  const fs::path browser = dir.root() / "browser.sh";
  const fs::path seen = dir.root() / "seen";
  std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" >" << seen.string()
                         << ".tmp && mv " << seen.string() << ".tmp " << seen.string() << "\n";
  fs::permissions(browser, fs::perms::owner_all);
  use(R"(,"browser":")" + browser.string() + R"(")");
  const std::string url = "https://id.example/auth?a=1&b=$(touch x);echo 'c' \"d\"";
  ASSERT_TRUE(browser::open_url(url).has_value());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(seen) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(read_bytes(seen), "1\n" + url + "\n");

  use(R"(,"browser":")" + (dir.root() / "missing").string() + R"(")");
  EXPECT_EQ(browser::open_url(url),
            std::unexpected(std::string("No such file or directory (os error 2)")));
  use("");
  EXPECT_EQ(browser::open_url(url), std::unexpected(std::string("no browser in the scenario")));
}

}  // namespace
}  // namespace kesu::platform
