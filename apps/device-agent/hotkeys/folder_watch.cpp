#include "device-agent/hotkeys/folder_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/fd.h"
#include "base/thread_name.h"

namespace kesu::device_agent::hotkeys {

void hotkey_file_watcher(std::filesystem::path folder, std::shared_ptr<std::atomic<bool>> stop,
                         std::shared_ptr<platform::RunLoop::Source> source,
                         std::shared_ptr<platform::RunLoop> loop) {
  base::set_current_thread_name("device-hotkey-settings-kqueue");
  base::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (fd.get() < 0) return;
  constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                    IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
  if (::inotify_add_watch(fd.get(), folder.c_str(), kEvents | IN_ONLYDIR) < 0) return;
  alignas(inotify_event) std::array<char, 4096> buffer{};
  while (!stop->load()) {
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, 500);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready == 0) continue;
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    source->signal();
    loop->wake();
  }
}

}  // namespace kesu::device_agent::hotkeys
