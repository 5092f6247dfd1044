// One launcher per user: the prerequisite checks that every mode reaching them runs first, the
// session-owner lock ("session-owner.lock" in the data folder, which the update worker takes
// too), what a second instance does when the lock is busy, and --forget-local, which runs under
// the lock.
//
//   if (int code = run_prerequisites(mode); code != 0 || mode == LaunchMode::check_prerequisites)
//     return code;                                    // 1633 or 5100 (with its alert), or 0
//   auto lock = acquire_session_owner_lock(paths.data_dir / kSessionOwnerLockName);
//   if (!lock) return 1;                              // nothing shown
//   if (std::holds_alternative<LockBusy>(*lock)) return second_instance(mode, paths.runtime_dir);
//   ...
//   release_session_owner_lock(std::move(std::get<SessionOwnerLock>(*lock)));
//
// The lock is an advisory exclusive flock on the whole file, per open file description; the
// file's content is never read or written and the file is never deleted.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <variant>

#include "base/fd.h"
#include "launcher/startup/launch_mode.h"

namespace kesu::launcher {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitAlreadyRunning = 1618;
inline constexpr int kExitNotConsoleUser = 1633;
inline constexpr int kExitSystemTooOld = 5100;

// 1633 (not the console user, or root: nothing shown), 5100 (system too old or its version
// unreadable: an alert first, except in the login-item and check-prerequisites modes), else 0.
[[nodiscard]] int run_prerequisites(LaunchMode mode);

struct SessionOwnerLock {
  base::UniqueFd fd;
};
struct LockBusy {};
using LockOutcome = std::variant<SessionOwnerLock, LockBusy>;

// Refuses a symbolic link at the path ("symlink_refused:"), makes its folder a private folder of
// the user (its errors), opens the file without following a link, creating it with mode 0600
// ("lock_open_failed:" + the system error), and tries the lock without waiting: held, busy
// (another process holds it) or "lock_acquire_failed:" + the system error.
[[nodiscard]] std::expected<LockOutcome, std::string> acquire_session_owner_lock(
    const std::filesystem::path& lock_path);

// Unlocks, then closes.
void release_session_owner_lock(SessionOwnerLock lock);

// What a second instance does, once, without waiting for the first: the login item shows
// nothing; an interactive start asks the running launcher to show the chat and shows "already
// running" when that fails; register and forget-local ask the user to quit the running client
// first. Always 1618.
[[nodiscard]] int second_instance(LaunchMode mode, const std::filesystem::path& runtime_dir);

// --forget-local after the prerequisites: takes the lock (an error: 1; busy: the second-instance
// behaviour, 1618), asks the user and on "确定" removes the local enrollment state, whose outcome
// is not reported; releases the lock; 0 whichever button was chosen.
[[nodiscard]] int forget_local_under_lock(const std::filesystem::path& data_dir,
                                          const std::filesystem::path& runtime_dir);

}  // namespace kesu::launcher
