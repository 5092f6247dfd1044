// The menu-bar item as the platform's stand-in records it, and the menu's actions with a real
// supervisor, real notice files and the stand-in's alert answers.
#include "launcher/app/status_menu.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "base/testing/scratch_dir.h"
#include "launcher/updater/update_notice.h"
#include "platform/sim/sim.h"

namespace kesu::launcher {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class StatusMenu : public ::testing::Test {
 protected:
  void use(const std::string& members = "") {
    auto scenario = platform::sim::read_scenario(
        R"({"displays":[{"id":1,"main":true,"bounds":[0,0,1440,900]}],"status_log":")" +
        status_log().string() + R"(","alert_log":")" + alert_log().string() + "\"" + members + "}");
    ASSERT_TRUE(scenario.has_value()) << scenario.error();
    ASSERT_TRUE(platform::sim::use(*scenario).has_value());
  }
  [[nodiscard]] fs::path status_log() const { return dir_ / "status.jsonl"; }
  [[nodiscard]] fs::path alert_log() const { return dir_ / "alerts.jsonl"; }
  [[nodiscard]] std::vector<nlohmann::json> status_lines() const {
    std::vector<nlohmann::json> lines;
    std::istringstream in(kesu::testing::read_bytes(status_log()));
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  kesu::testing::ScratchDir dir_;
};

TEST_F(StatusMenu, ARebuildShowsTheTitleTheSixItemsAndTheSeparatorBeforeTheLast) {
  use();
  rebuild_status_menu({.device_running = true});
  EXPECT_EQ(
      kesu::testing::read_bytes(status_log()),
      R"({"items":[{"enabled":true,"tag":1,"title":"检查更新"},{"enabled":false,"tag":2,"title":"取消更新"},)"
      R"({"enabled":true,"tag":3,"title":"修复上次更新"},{"enabled":true,"tag":4,"title":"打开或重新打开聊天"},)"
      R"({"enabled":true,"tag":5,"title":"停止设备连接（保留聊天窗口）"},{"separator":true},)"
      R"({"enabled":true,"tag":6,"title":"退出Tavren（停止设备和聊天窗口）"}],)"
      R"("menu":"Tavren","title":"Tavren","tooltip":"Tavren设备已连接"})"
      "\n");
}

TEST_F(StatusMenu, TooltipsAndEnabledItemsByState) {
  use();
  const struct {
    StatusMenuState state;
    std::string tooltip;
    std::vector<int> enabled;
  } cases[] = {
      {{}, "Tavren设备已停止", {1, 3, 4, 6}},
      {{.device_running = true}, "Tavren设备已连接", {1, 3, 4, 5, 6}},
      {{.device_running = true, .update_required = true}, "Tavren：需要更新", {1, 3, 4, 5, 6}},
      {{.tooltip = "", .device_running = true}, "Tavren设备已连接", {1, 3, 4, 5, 6}},
      {{.tooltip = "当前 0.4.32：检查中", .update_cancellable = true, .update_required = true},
       "当前 0.4.32：检查中",
       {1, 2, 3, 4, 6}},
      {{.device_running = true, .update_cancellable = true, .busy = true}, "Tavren设备已连接", {}},
  };
  for (const auto& c : cases) rebuild_status_menu(c.state);
  const auto lines = status_lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i]["tooltip"], cases[i].tooltip);
    std::vector<int> enabled;
    for (const auto& item : lines[i]["items"]) {
      if (item.value("enabled", false)) enabled.push_back(item["tag"].get<int>());
    }
    EXPECT_EQ(enabled, cases[i].enabled);
  }
}

TEST_F(StatusMenu, ARemovalIsOneCallAlsoWithoutAnItem) {
  use();
  rebuild_status_menu({.remove = true, .device_running = true});
  rebuild_status_menu({});
  rebuild_status_menu({.remove = true});
  const auto lines = status_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], nlohmann::json::parse(R"({"removed":true})"));
  EXPECT_EQ(lines[1]["tooltip"], "Tavren设备已停止");
  EXPECT_EQ(lines[2], nlohmann::json::parse(R"({"removed":true})"));
}

// A supervisor without children, its folders in the scratch folder, and the menu's actions
// recording what they reach (in a record the detached stop thread shares).
class MenuAction : public StatusMenu {
 protected:
  struct Record {
    std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
    std::mutex mutex;
    std::vector<bool> refreshes;  // the busy flag at each refresh
    std::promise<void> second_refresh;
    std::promise<void> terminated;
    int shell_actions = 0;
  };

  void SetUp() override {
    paths_.data_dir = dir_ / "data";
    paths_.update_cache = dir_ / "cache";
    paths_.runtime_dir = dir_ / "run";
    paths_.legacy_dir = dir_ / "legacy";
    fs::create_directories(paths_.data_dir);
    actions_.paths = paths_;
    actions_.app_dir = dir_ / "VAXO.app";
    actions_.refresh_menu = [r = record_] {
      bool second = false;
      {
        std::lock_guard lock(r->mutex);
        r->refreshes.push_back(r->busy->load());
        second = r->refreshes.size() == 2;
      }
      if (second) r->second_refresh.set_value();
    };
    actions_.start_shell_action = [r = record_] { ++r->shell_actions; };
    actions_.task_running = std::make_shared<std::atomic<bool>>(true);
    actions_.quit = QuitControl{Supervisor::create(paths_, nullptr, nullptr), record_->busy,
                                [r = record_] { r->terminated.set_value(); }};
  }
  [[nodiscard]] std::vector<bool> refreshes() const {
    std::lock_guard lock(record_->mutex);
    return record_->refreshes;
  }
  [[nodiscard]] bool busy() const { return record_->busy->load(); }
  [[nodiscard]] std::string alerts() const {
    return fs::exists(alert_log()) ? kesu::testing::read_bytes(alert_log()) : "";
  }

  LauncherPaths paths_;
  MenuActions actions_;
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

TEST_F(MenuAction, CancelWritesTheNoticeThenRefreshes) {
  use();
  menu_action_handler(actions_, 2);
  const auto notice = read_update_status(paths_.update_cache / kUpdateNoticeFile);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->status, "failed");
  EXPECT_EQ(notice->reason, "update_cancelled");
  EXPECT_EQ(refreshes(), std::vector<bool>{false});
  menu_action_handler(actions_, 4);
  menu_action_handler(actions_, 7);  // no such item
  EXPECT_EQ(record_->shell_actions, 1);
  EXPECT_EQ(refreshes().size(), 1u);
}

TEST_F(MenuAction, StopAndQuitAnsweredCancelChangeNothing) {
  use(R"(,"alert_answers":[1,1])");  // "取消"
  menu_action_handler(actions_, 5);
  menu_action_handler(actions_, 6);
  EXPECT_FALSE(busy());
  EXPECT_TRUE(refreshes().empty());
  EXPECT_EQ(
      alerts(),
      R"({"title":"Tavren","text":"AI 正在执行任务，停止设备连接会中断它。要继续吗？","style":"warning","buttons":["继续","取消"],"answer":1})"
      "\n"
      R"({"title":"Tavren","text":"AI 正在执行任务，退出Tavren会中断它。要继续吗？","style":"warning","buttons":["继续","取消"],"answer":1})"
      "\n");
  EXPECT_FALSE(fs::exists(paths_.data_dir / "client-lifetime-events.jsonl"));  // nothing stopped
}

TEST_F(MenuAction, StopAnsweredContinueRefreshesBusyThenStopsAndClearsIt) {
  use(R"(,"alert_answers":[0])");  // "继续"
  menu_action_handler(actions_, 5);
  ASSERT_EQ(record_->second_refresh.get_future().wait_for(10s), std::future_status::ready);
  // The first refresh, before the stop thread, disables every item; the stop clears busy and
  // refreshes again.
  EXPECT_EQ(refreshes(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(busy());
  EXPECT_NE(alerts(), "");
}

TEST_F(MenuAction, QuitAnsweredContinueStopsAndTerminatesLeavingBusySet) {
  use(R"(,"alert_answers":[0])");
  menu_action_handler(actions_, 6);
  ASSERT_EQ(record_->terminated.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(refreshes(), std::vector<bool>{true});
  EXPECT_TRUE(busy());
}

TEST_F(MenuAction, WithoutARunningTaskNothingIsAsked) {
  use(R"(,"alert_answers":[1])");  // would cancel, if asked
  actions_.task_running->store(false);
  menu_action_handler(actions_, 5);
  ASSERT_EQ(record_->second_refresh.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(alerts(), "");
}

}  // namespace
}  // namespace kesu::launcher
