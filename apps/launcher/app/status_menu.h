// The launcher's menu-bar item: its title, tooltip and six-item menu, rebuilt on the main
// thread from one StatusMenuState, and what each menu item does. The state is computed by the
// update menu's refresher (updater/update_menu.h), which posts the rebuild to the main queue.
//
//   rebuild_status_menu({.device_running = true});       // main thread: "Tavren设备已连接"
//   menu_action_handler(actions, 6);                     // main thread: the quit
//
// Tags: 1 "检查更新", 2 "取消更新", 3 "修复上次更新", 4 "打开或重新打开聊天",
// 5 "停止设备连接（保留聊天窗口）", a separator, 6 "退出Tavren（停止设备和聊天窗口）".
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "launcher/startup/launcher_paths.h"
#include "launcher/supervisor/quit.h"

namespace kesu::launcher {

struct StatusMenuState {
  std::optional<std::string> tooltip = std::nullopt;  // none or empty: the default tooltip
  bool remove = false;                                // the shell runs: no item in the menu bar
  bool device_running = false;
  bool update_cancellable = false;
  bool update_required = false;
  bool busy = false;  // a stop or quit is in progress: every item disabled
};

// Main thread only. `remove`: the item goes (nothing when there is none); otherwise the item
// (created by the first rebuild) gets the title "Tavren", the tooltip and a new menu.
void rebuild_status_menu(const StatusMenuState& state);

// What the menu's actions reach.
struct MenuActions {
  LauncherPaths paths;
  std::filesystem::path app_dir;
  std::function<void()> start_shell_action;  // starts the shell or shows its chat
  std::function<void()> refresh_menu;        // the update menu's refresher
  std::shared_ptr<std::atomic<bool>> task_running;
  // The supervisor, the busy flag and the termination the stop thread posts.
  QuitControl quit;
};

// Main thread. 1: the update worker (foreground), then a refresh; 2: the "update_cancelled"
// notice, then a refresh; 3: the repair worker; 4: start_shell_action; 5 and 6: after the
// task-running question when a task runs ("取消" changes nothing), busy set, a refresh, and the
// stop (5) or quit (6) on a detached thread. Other tags are ignored.
void menu_action_handler(const MenuActions& actions, std::int64_t tag);

}  // namespace kesu::launcher
