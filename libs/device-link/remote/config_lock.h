// The lock every writer of the sealed remote-control configuration holds, the device agent and
// the desktop shell alike: an exclusive flock on "remote-control.config.lock" beside the file,
// taken before the configuration is loaded and released after the new file is renamed into
// place, so neither program's read-modify-write undoes the other's.
//
//   auto lock = ConfigLock::acquire(profile_dir);      // waits up to 2 s
//   if (!lock) return fail(lock.error());              // "config_lock_timeout" or "_failed"
//   auto config = load(...); change(config); save(config);   // then the lock goes
//
// The lock file is made 0600 on first use and never removed; a link or anything but a regular
// file of ours in its place is refused.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/fd.h"

namespace kesu::device_link::remote {

inline constexpr std::string_view kRemoteConfigLockFile = "remote-control.config.lock";

struct LockTiming {
  std::chrono::milliseconds retry{10};
  std::chrono::milliseconds limit{2000};
};

// The held configuration lock; released when it goes.
class ConfigLock {
 public:
  // "config_lock_timeout" (another holder kept it past the limit) or "config_lock_failed" (the
  // lock file cannot be opened, is not a regular file we own, or flock fails).
  [[nodiscard]] static std::expected<ConfigLock, std::string> acquire(
      const std::filesystem::path& profile_dir, LockTiming timing = {});

 private:
  explicit ConfigLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

}  // namespace kesu::device_link::remote
