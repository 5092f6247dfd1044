// What the launcher does in its update modes: "check updates" and "repair last update" only start
// the worker; the diagnostic check fetches the signed manifest and prints one JSON line; the
// worker itself (a copy of the launcher run from the update cache) checks, downloads, verifies,
// asks the user, has the running launcher close its children, takes the session-owner lock,
// writes the install intent and replaces the bundle, writing the update notice at every step.
//
//   if (mode == UpdateMode::worker) return run_update_worker(*paths, false);
//   auto diagnostic = run_update_diagnostic(*paths, bundle.app_dir);
//   std::cout << diagnostic.line;                // {"reason":"",...,"status":"current",...}\n
//
// Exit codes: 0 (nothing to do, the update stays available, or done), 1603 (a failed step),
// 1625 (updates switched off), 1633 (not the console user), 1602 (the user chose "稍后"); the
// diagnostic returns 1 for a failure. Nothing is printed except by the diagnostic.
//
// The install intent, "install-intent.json" in the package folder (cache/VERSION-DIGEST16), is
// written just before the installed bundle is exchanged (after the write probe and the staging
// copy succeeded) and removed again when the install fails with the old bundle back in place; a
// package folder that holds one is never installed again. The repair worker removes leftovers
// of an interrupted install beside the bundle and then, with none left, every intent of the
// cache (the bundle at the target is whole: old or new). After a successful install the
// package's archive and unpacked copy are removed; the intent stays. A kept "update.app.zip" is
// checked like a fresh download (size, then SHA-256) before it is unpacked.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "launcher/startup/launcher_paths.h"
#include "launcher/updater/update_tools.h"
#include "launcher/updater/update_worker.h"

namespace kesu::launcher {

// The version the launcher was built as, used when the bundle's own cannot be read.
inline constexpr std::string_view kClientVersion = "0.4.32";
inline constexpr std::string_view kDiagnosticSchema = "vaxo.client-update-result.v1";
inline constexpr std::string_view kInstallIntentName = "install-intent.json";
inline constexpr std::string_view kInstallIntentSchema = "vaxo.client-update-install-intent.v2";
inline constexpr std::string_view kInstallQuestionTail =
    " 现在安装吗？约 1 分钟，安装后自动重新打开，账号和记录都会保留。";

inline constexpr int kExitUpdateDeclined = 1602;
inline constexpr int kExitUpdateFailed = 1603;
inline constexpr int kExitUpdateDisabled = 1625;

// The session-owner lock: attempts and the pause between them.
inline constexpr int kInstallLockAttempts = 40;
inline constexpr std::chrono::milliseconds kInstallLockPause{100};

struct UpdateModeOptions {
  PolicyLoader load_policy;  // the built-in policy unless set
  UpdateTools tools;
  // The install question with the notice text; confirm_update_install unless set.
  std::function<bool(std::string_view question)> confirm_install;
};

// Starts the worker for the running bundle in the foreground: 0 when it started, else 1603.
[[nodiscard]] int run_check_updates(const LauncherPaths& paths,
                                    const std::filesystem::path& app_dir, bool repair,
                                    const WorkerStartOptions& options = {});

struct DiagnosticOutcome {
  int exit_code = 0;
  std::string line;  // the result object, compact with sorted keys, and a line feed
};

// The check against the signed manifest without downloading; `bundle` is the running bundle.
[[nodiscard]] DiagnosticOutcome run_update_diagnostic(const LauncherPaths& paths,
                                                      const std::filesystem::path& bundle,
                                                      const UpdateModeOptions& options = {});

// The worker (repair: the repair worker), target and background mode from its environment.
[[nodiscard]] int run_update_worker(const LauncherPaths& paths, bool repair,
                                    const UpdateModeOptions& options = {});

}  // namespace kesu::launcher
