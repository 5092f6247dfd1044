// Waiting for a child of the launcher in two steps: first for its end without reaping it, so
// that its pid stays its own (and may still be signalled under the supervisor lock) until the
// supervisor's state says it ended; then the reaping.
//
//   const auto exit_code = wait_without_reaping(pid);   // -1: a signal; none: the wait failed
//   { lock; record the end; }
//   reap_child(pid);
#pragma once

#include <sys/types.h>

#include <optional>

namespace kesu::launcher {

// The exit code, -1 when a signal ended the process, none when the wait failed.
[[nodiscard]] std::optional<int> wait_without_reaping(pid_t pid);

void reap_child(pid_t pid);

}  // namespace kesu::launcher
