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
// instead, InteractiveSession::tear_down releases everything in order, the lock last.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "launcher/account/device_start.h"
#include "launcher/account/enrollment_seal.h"
#include "launcher/account/session_coordinator.h"
#include "launcher/app/power_monitor.h"
#include "launcher/ipc/reopen_socket.h"
#include "launcher/ipc/session_server.h"
#include "launcher/login/profile.h"
#include "launcher/startup/launch_mode.h"
#include "launcher/startup/launcher_paths.h"
#include "launcher/startup/single_instance.h"
#include "launcher/supervisor/supervisor.h"

namespace kesu::launcher {

// What the interactive start holds while the event loop runs.
struct InteractiveSession {
  std::optional<PowerMonitor> power_monitor;
  std::optional<ReopenServer> reopen_server;
  std::shared_ptr<std::atomic<bool>> shell_first_start;
  std::shared_ptr<const std::function<void()>> start_shell_action;
  std::shared_ptr<const std::function<void()>> refresh_menu;
  std::shared_ptr<SessionServer> session_server;
  std::shared_ptr<DeviceControl> device_control;
  std::shared_ptr<DeviceStartContext> device_start;
  std::shared_ptr<RenewTimerSlot> renew_timer;
  std::shared_ptr<SessionCoordinator> coordinator;
  std::shared_ptr<Supervisor> supervisor;
  std::shared_ptr<std::atomic<bool>> update_required, task_running, busy;
  std::optional<EnrollmentState> record;
  std::optional<NativeOidcProfile> profile;
  std::optional<EnrollmentCodec> codec;
  std::optional<SessionOwnerLock> lock;

  // In order: the power monitor stopped and joined; the reopen server stopped (its socket file
  // goes); the first-start flag and the closures; the session server stopped (its socket file goes)
  // and let go; the device control, its start context and the renew timer (stopped, its thread
  // joined); the coordinator, the supervisor, the flags, the record, the profile and the codec; the
  // lock.
  void tear_down();
};

// Steps up to the event loop: the session, or the code `run` returns (the lock released).
[[nodiscard]] std::variant<InteractiveSession, int> start_interactive(LaunchMode mode,
                                                                      const LauncherPaths& paths,
                                                                      const AppBundlePaths& bundle,
                                                                      SessionOwnerLock lock);

// start_interactive, the event loop, tear_down; 0 when the loop returned.
[[nodiscard]] int run_interactive(LaunchMode mode, const LauncherPaths& paths,
                                  const AppBundlePaths& bundle, SessionOwnerLock lock);

}  // namespace kesu::launcher
