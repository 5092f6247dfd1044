#include "desktop-shell/app/workers.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "desktop-shell/plugins/folders.h"
#include "desktop-shell/plugins/validation.h"
#include "desktop-shell/plugins/view.h"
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
  // The kernel would read such a path only up to its NUL, and watch another folder.
  const bool nameable = profile.native().find('\0') == std::string::npos;
  const int fd = nameable ? ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK) : -1;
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

void check_plugin_folder(const std::filesystem::path& plugins, const std::filesystem::path& profile,
                         std::uint64_t generation, const UiSender& sender) {
  auto view = plugins::build_plugins_view(plugins, profile);
  view["type"] = "plugins";
  view["folder_available"] = true;
  post_to_main(sender, UiEvent{ui_events::PluginsViewReady{std::move(view), generation}});
}

bool remote_plugin_installed(const std::filesystem::path& plugins) {
  const auto found = plugins::find_installed_plugin(plugins, plugins::kRemoteControlPluginId);
  return found && found->manifest.kind == PluginKind::RemoteControl;
}

void check_remote_plugin(const std::filesystem::path& plugins, const std::filesystem::path& profile,
                         const std::string& device_id, std::uint64_t generation,
                         const RemoteReads& reads, const UiSender& sender) {
  const bool enabled = remote_plugin_installed(plugins) && reads.config_enabled(profile, device_id);
  post_to_main(sender, UiEvent{ui_events::RemotePluginChecked{generation, enabled}});
}

void build_remote_view_off_main(const std::optional<std::filesystem::path>& plugins,
                                const std::filesystem::path& profile, const std::string& device_id,
                                std::uint64_t generation, bool update_watch,
                                const RemoteReads& reads, const UiSender& sender) {
  const bool installed = plugins && remote_plugin_installed(*plugins);
  nlohmann::json view = reads.view(installed, profile, device_id);
  const auto is_true = [&view](const char* member) {
    const auto found = view.find(member);
    return found != view.end() && found->is_boolean() && found->get<bool>();
  };
  const bool installed_and_enabled = is_true("installed") && is_true("enabled");
  view["type"] = "remote_control_state";
  post_to_main(sender, UiEvent{ui_events::RemoteViewReady{std::move(view), generation, update_watch,
                                                          installed_and_enabled}});
}

FileStamp file_stamp(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  FileStamp stamp{
      .present = true, .mtime = std::nullopt, .size = static_cast<std::uint64_t>(info.st_size)};
  if (info.st_mtim.tv_nsec >= 0 && info.st_mtim.tv_nsec < 1'000'000'000) {
    stamp.mtime = std::pair<std::int64_t, std::int64_t>(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
  }
  return stamp;
}

void watch_remote_files(RemoteWatch watch, const UiSender& sender) {
  const auto stopped = [&] { return watch.counter->load() != watch.started_with; };
  const auto regular = [](const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
  };
  for (;;) {
    std::this_thread::sleep_for(watch.period);
    if (stopped()) return;
    if ((watch.manifest && !regular(*watch.manifest)) || !regular(watch.config)) {
      if (!stopped()) post_to_main(sender, UiEvent{ui_events::RemoteFilesChanged{}});
      return;
    }
    const FileStamp ticket = file_stamp(watch.ticket);
    const FileStamp status = file_stamp(watch.status);
    if (ticket != watch.ticket_stamp || status != watch.status_stamp) {
      watch.ticket_stamp = ticket;
      watch.status_stamp = status;
      post_to_main(sender, UiEvent{ui_events::RemoteFilesChanged{}});
    }
  }
}

void pointer_watch_ticker(std::shared_ptr<std::atomic<bool>> flag, const UiSender& sender,
                          std::chrono::milliseconds period) {
  while (flag->load()) {
    std::this_thread::sleep_for(period);
    if (flag->load()) post_to_main(sender, UiEvent{ui_events::PointerWatchTick{}});
  }
}

}  // namespace kesu::desktop_shell
