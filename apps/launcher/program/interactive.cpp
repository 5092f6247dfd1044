#include "launcher/program/interactive.h"

#include <utility>

namespace kesu::launcher {

int run_interactive(LaunchMode, const LauncherPaths&, const AppBundlePaths&,
                    SessionOwnerLock lock) {
  release_session_owner_lock(std::move(lock));
  return kExitFailed;
}

}  // namespace kesu::launcher
