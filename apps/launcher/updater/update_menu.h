// The state of updates as the launcher shows it: the menu-bar item's update text and flags,
// recomputed from the installed version, the update notice and the supervisor whenever the
// device agent's state changes, and the four update hooks of the session socket.
//
//   UpdateMenuSources sources{app_dir, paths.update_cache, supervisor, update_required, busy};
//   refresh_update_menu(sources);   // any thread: posts the rebuild to the main queue
//   hooks.check_update = [=] { return hook_check_update(paths, app_dir, *subscribers); };
//
// A notice whose version the installed bundle has already reached is deleted by the refresh.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/app/status_menu.h"
#include "launcher/ipc/session_server.h"
#include "launcher/startup/launcher_paths.h"
#include "launcher/supervisor/supervisor.h"
#include "launcher/updater/update_notice.h"
#include "launcher/updater/update_worker.h"

namespace kesu::launcher {

struct UpdateMenuSources {
  std::filesystem::path app_dir;       // the installed bundle
  std::filesystem::path update_cache;  // holds "update-status.json"
  std::shared_ptr<Supervisor> supervisor;
  std::shared_ptr<std::atomic<bool>> update_required;
  std::shared_ptr<std::atomic<bool>> busy;
};

// The label of a notice's status (and reason, for "failed"): "已是最新", "已取消", ...
[[nodiscard]] std::string_view update_status_label(std::string_view status,
                                                   std::optional<std::string_view> reason);

// The update text as the tooltip shows it: over 63 characters (Unicode scalar values), its
// first 60 and "…".
[[nodiscard]] std::string shortened_update_text(std::string text);

// The state one refresh shows (deleting an outdated notice on the way). Any thread.
[[nodiscard]] StatusMenuState compute_update_menu_state(const UpdateMenuSources& sources);

// compute_update_menu_state, then rebuild_status_menu with it on the main thread. Any thread.
void refresh_update_menu(const UpdateMenuSources& sources);

// Session hook 5: "failed" (no policy, or the worker did not start), "disabled" (the notice
// written, update_notice pushed) or "checking" (the foreground worker started, update_notice
// pushed).
[[nodiscard]] std::string hook_check_update(const LauncherPaths& paths,
                                            const std::filesystem::path& app_dir,
                                            SessionSubscribers& subscribers,
                                            const WorkerStartOptions& options = {});
// Session hook 6: the "update_cancelled" notice; always "failed".
[[nodiscard]] std::string hook_cancel_update(const LauncherPaths& paths);
// Session hook 7: the stored notice, or none.
[[nodiscard]] std::optional<UpdateNoticeRecord> hook_read_update_status(
    const std::filesystem::path& update_cache);
// Session hook 8: the installed bundle's version, or none.
[[nodiscard]] std::optional<std::string> hook_installed_version(
    const std::filesystem::path& app_dir);

// The background check the supervisor's update-required hook runs: the worker in the
// background, not as repair; its outcome is dropped.
void background_update_check(const LauncherPaths& paths, const std::filesystem::path& app_dir);

}  // namespace kesu::launcher
