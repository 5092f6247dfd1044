#include "launcher/supervisor/child_wait.h"

#include <sys/wait.h>

#include <cerrno>

namespace kesu::launcher {

std::optional<int> wait_without_reaping(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    return std::nullopt;
  }
  return info.si_code == CLD_EXITED ? info.si_status : -1;
}

void reap_child(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace kesu::launcher
