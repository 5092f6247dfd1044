#include "launcher/app/status_menu.h"

#include <string_view>

#include "launcher/app/alert.h"
#include "launcher/updater/update_menu.h"
#include "launcher/updater/update_worker.h"
#include "platform/status_item.h"

namespace kesu::launcher {
namespace {

namespace status_item = platform::status_item;

enum Tag : std::int64_t {
  kCheckUpdate = 1,
  kCancelUpdate = 2,
  kRepairUpdate = 3,
  kOpenChat = 4,
  kStopDevice = 5,
  kQuit = 6,
};

std::string_view default_tooltip(const StatusMenuState& state) {
  if (state.update_required) return "Tavren：需要更新";
  if (state.device_running) return "Tavren设备已连接";
  return "Tavren设备已停止";
}

}  // namespace

void rebuild_status_menu(const StatusMenuState& state) {
  if (state.remove) {
    status_item::remove();
    return;
  }
  const bool on = !state.busy;
  const std::string_view tooltip =
      state.tooltip && !state.tooltip->empty() ? *state.tooltip : default_tooltip(state);
  status_item::show({
      .title = std::string(kProductName),
      .tooltip = std::string(tooltip),
      .menu_title = std::string(kProductName),
      .entries = {status_item::Item{kCheckUpdate, "检查更新", on},
                  status_item::Item{kCancelUpdate, "取消更新", on && state.update_cancellable},
                  status_item::Item{kRepairUpdate, "修复上次更新", on},
                  status_item::Item{kOpenChat, "打开或重新打开聊天", on},
                  status_item::Item{kStopDevice, "停止设备连接（保留聊天窗口）",
                                    on && state.device_running},
                  status_item::Separator{},
                  status_item::Item{kQuit, "退出Tavren（停止设备和聊天窗口）", on}},
  });
}

void menu_action_handler(const MenuActions& actions, std::int64_t tag) {
  const auto refresh = [&actions] {
    if (actions.refresh_menu) actions.refresh_menu();
  };
  switch (tag) {
    case kCheckUpdate:
      (void)start_update_worker(actions.paths.update_cache, actions.app_dir, /*repair=*/false,
                                /*background=*/false);
      refresh();
      return;
    case kCancelUpdate:
      (void)hook_cancel_update(actions.paths);
      refresh();
      return;
    case kRepairUpdate:
      (void)start_update_worker(actions.paths.update_cache, actions.app_dir, /*repair=*/true,
                                /*background=*/false);
      return;
    case kOpenChat:
      if (actions.start_shell_action) actions.start_shell_action();
      return;
    case kStopDevice:
    case kQuit:
      if (actions.task_running && actions.task_running->load() &&
          !confirm_interrupting_task(static_cast<int>(tag))) {
        return;
      }
      actions.quit.busy->store(true);
      refresh();
      start_stop_worker(actions.quit, /*quit=*/tag == kQuit, actions.refresh_menu);
      return;
    default:
      return;
  }
}

}  // namespace kesu::launcher
