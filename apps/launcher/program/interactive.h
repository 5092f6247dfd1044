// The launcher's interactive life (the user's start, the login item and --register), once the
// prerequisites passed and the session-owner lock is held: the enrollment record is checked
// against the shipped login profile, the shared objects are built, the children's
// configurations written, the session and reopen sockets, the menu-bar item and the power
// monitor wired, the shell (and, when the account allows, the device agent) started, and the
// application's event loop run until the user quits.
//
//   return run_interactive(mode, paths, bundle, std::move(lock));   // 0 or 1
//
// The quit paths end the process from within the event loop with 0. When the loop returns
// instead, everything is released in order and the lock last.
#pragma once

#include "launcher/startup/launch_mode.h"
#include "launcher/startup/launcher_paths.h"
#include "launcher/startup/single_instance.h"

namespace kesu::launcher {

[[nodiscard]] int run_interactive(LaunchMode mode, const LauncherPaths& paths,
                                  const AppBundlePaths& bundle, SessionOwnerLock lock);

}  // namespace kesu::launcher
