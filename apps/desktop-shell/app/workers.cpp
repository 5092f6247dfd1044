#include "desktop-shell/app/workers.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "device-link/hotkeys.h"
#include "device-link/panic.h"

namespace kesu::desktop_shell {

void spawn_worker(std::function<void()> job) {
  try {
    std::thread(std::move(job)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    device_link::panic();
  }
}

void watch_path(const std::filesystem::path& profile,
                const std::shared_ptr<std::atomic<std::uint64_t>>& wanted, const UiSender& sender,
                std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const bool watching =
      fd >= 0 && ::inotify_add_watch(fd, profile.c_str(),
                                     IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB |
                                         IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR) >= 0;
  if (watching) {
    std::uint64_t last_seen = wanted->load();
    auto deadline = Clock::now() + wait;
    for (;;) {
      const std::uint64_t now_wanted = wanted->load();
      if (now_wanted > last_seen) {
        last_seen = now_wanted;
        deadline = Clock::now() + wait;
      }
      const auto status = device_link::hotkeys::load_status(profile);
      if (status && status->revision >= now_wanted) break;
      const auto now = Clock::now();
      if (now >= deadline) break;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) break;
      if (ready > 0) {
        // Only that something changed matters; the events themselves are read away.
        alignas(inotify_event) char buffer[4096];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
      }
    }
  }
  if (fd >= 0) ::close(fd);
  post_to_main(sender, UiEvent{ui_events::HotkeyStatusChanged{}});
}

}  // namespace kesu::desktop_shell
