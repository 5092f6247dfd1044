#include <sys/syscall.h>
#include <unistd.h>

#include "platform/keyboard_layout.h"

namespace kesu::platform::keyboard_layout {

// The main thread's id is the process's.
bool is_main_thread() {
  return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}

}  // namespace kesu::platform::keyboard_layout
