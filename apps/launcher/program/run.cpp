#include "launcher/program/run.h"

#include <cstdio>
#include <utility>
#include <variant>

#include "launcher/program/interactive.h"
#include "launcher/startup/launcher_paths.h"
#include "launcher/startup/single_instance.h"
#include "launcher/updater/update_modes.h"

namespace kesu::launcher {

int run(LaunchMode mode) {
  auto paths = resolve_launcher_paths();
  if (!paths) return kExitFailed;
  // The worker is a copy of this program in the update cache: it has no bundle of its own.
  if (mode == LaunchMode::update_worker || mode == LaunchMode::repair_update_worker) {
    return run_update_worker(*paths, mode == LaunchMode::repair_update_worker);
  }
  auto bundle = resolve_app_bundle();
  if (!bundle) return kExitFailed;
  switch (mode) {
    case LaunchMode::check_updates:
    case LaunchMode::repair_last_update:
      return run_check_updates(*paths, bundle->app_dir, mode == LaunchMode::repair_last_update);
    case LaunchMode::update_diagnostic_check: {
      const DiagnosticOutcome outcome = run_update_diagnostic(*paths, bundle->app_dir);
      std::fwrite(outcome.line.data(), 1, outcome.line.size(), stdout);
      std::fflush(stdout);
      return outcome.exit_code;
    }
    default:
      break;
  }
  if (const int code = run_prerequisites(mode); code != kExitOk) return code;
  if (mode == LaunchMode::check_prerequisites) return kExitOk;
  if (mode == LaunchMode::forget_local) {
    return forget_local_under_lock(paths->data_dir, paths->runtime_dir);
  }
  auto lock = acquire_session_owner_lock(paths->data_dir / kSessionOwnerLockName);
  if (!lock) return kExitFailed;
  if (std::holds_alternative<LockBusy>(*lock)) return second_instance(mode, paths->runtime_dir);
  return run_interactive(mode, *paths, *bundle, std::move(std::get<SessionOwnerLock>(*lock)));
}

}  // namespace kesu::launcher
