// Stand-ins for the menu-bar item and the update menu until they land; removed with them.
#include "launcher/updater/update_menu.h"
namespace kesu::launcher {
void rebuild_status_menu(const StatusMenuState&) {}
void menu_action_handler(const MenuActions&, std::int64_t) {}
void refresh_update_menu(const UpdateMenuSources&) {}
std::string hook_check_update(const LauncherPaths&, const std::filesystem::path&,
                              SessionSubscribers&, const WorkerStartOptions&) {
  return "failed";
}
std::string hook_cancel_update(const LauncherPaths&) {
  return "failed";
}
std::optional<UpdateNoticeRecord> hook_read_update_status(const std::filesystem::path&) {
  return {};
}
std::optional<std::string> hook_installed_version(const std::filesystem::path&) {
  return {};
}
void background_update_check(const LauncherPaths&, const std::filesystem::path&) {}
}  // namespace kesu::launcher
