#include "device-link/remote/config_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace kesu::device_link::remote {

std::expected<ConfigLock, std::string> ConfigLock::acquire(const std::filesystem::path& profile_dir,
                                                           LockTiming timing) {
  const std::filesystem::path path = profile_dir / kRemoteConfigLockFile;
  base::UniqueFd fd(::open(
      path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  struct stat st {};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected(std::string("config_lock_failed"));

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timing.limit;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return ConfigLock(std::move(fd));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(std::string("config_lock_failed"));
    const auto now = Clock::now();
    if (now >= deadline) return std::unexpected(std::string("config_lock_timeout"));
    std::this_thread::sleep_for(std::min<Clock::duration>(timing.retry, deadline - now));
  }
}

}  // namespace kesu::device_link::remote
