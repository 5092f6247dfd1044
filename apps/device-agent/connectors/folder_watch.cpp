#include "device-agent/connectors/folder_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <set>
#include <system_error>

#include "base/fd.h"
#include "base/thread_name.h"

namespace kesu::device_agent::connectors {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kWatchedEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr int kWaitMs = 1000;

std::set<fs::path> folders_now(const fs::path& plugins_dir) {
  std::set<fs::path> folders{plugins_dir};
  std::error_code ec;
  fs::directory_iterator it(plugins_dir, ec);
  if (ec) return folders;
  for (const auto& entry : it) {
    std::error_code type_error;
    if (fs::is_directory(entry.path(), type_error)) folders.insert(entry.path());  // follows links
  }
  return folders;
}

// Drops the watches whose folders went away or moved, as the events of one read say.
void note_moved_watches(WatchTable& table, std::string_view events) {
  std::size_t at = 0;
  while (at + sizeof(inotify_event) <= events.size()) {
    inotify_event event{};
    std::memcpy(&event, events.data() + at, sizeof event);
    at += sizeof(inotify_event) + event.len;
    if (event.mask & IN_Q_OVERFLOW) {
      table.drop_all();
    } else if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
      table.drop_watch(event.wd, (event.mask & IN_IGNORED) != 0);
    }
  }
}

}  // namespace

WatchTable::~WatchTable() { drop_all(); }

void WatchTable::forget(std::map<fs::path, int>::iterator it) {
  const int wd = it->second;
  table_.erase(it);
  // Two paths (a folder and a link to it) share one watch: it goes with the last of them.
  for (const auto& [path, other] : table_)
    if (other == wd) return;
  (void)::inotify_rm_watch(fd_, wd);  // already gone with a deleted folder: harmless
}

void WatchTable::drop_watch(int wd, bool removed) {
  std::erase_if(table_, [wd](const auto& entry) { return entry.second == wd; });
  if (!removed) (void)::inotify_rm_watch(fd_, wd);
}

void WatchTable::drop_all() {
  while (!table_.empty()) forget(table_.begin());
}

void WatchTable::watch_directory_tree(const fs::path& plugins_dir) {
  const auto folders = folders_now(plugins_dir);
  for (auto it = table_.begin(); it != table_.end();) {
    auto next = std::next(it);
    if (!folders.contains(it->first)) forget(it);
    it = next;
  }
  for (const auto& folder : folders) {
    if (table_.contains(folder)) continue;
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), kWatchedEvents | IN_ONLYDIR);
    if (wd < 0) continue;
    table_.emplace(folder, wd);
  }
}

void plugins_dir_watcher(fs::path plugins_dir, base::async::Sender<FolderChange> notices) {
  base::set_current_thread_name(kFolderWatchThreadName);
  std::error_code ignored;
  fs::create_directories(plugins_dir, ignored);
  base::UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify.ok()) return;
  WatchTable table(inotify.get());
  table.watch_directory_tree(plugins_dir);
  alignas(inotify_event) char buffer[8 * (sizeof(inotify_event) + NAME_MAX + 1)];
  while (!notices.is_closed()) {
    pollfd p{inotify.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, kWaitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      // A plugins folder deleted (and perhaps made again) raises nothing any watch could see.
      if (table.watched().contains(plugins_dir)) continue;
      table.watch_directory_tree(plugins_dir);
      if (!table.watched().contains(plugins_dir)) continue;
      auto sent = notices.try_send(FolderChange{});
      if (!sent && sent.error().kind == base::async::TrySendError<FolderChange>::Kind::closed) break;
      continue;
    }
    bool any = false;
    bool failed = false;
    for (;;) {
      const ssize_t n = ::read(inotify.get(), buffer, sizeof buffer);
      if (n > 0) {
        any = true;
        note_moved_watches(table, {buffer, static_cast<std::size_t>(n)});
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      failed = n == 0 || errno != EAGAIN;
      break;
    }
    if (failed) break;
    if (!any) continue;
    table.watch_directory_tree(plugins_dir);
    auto sent = notices.try_send(FolderChange{});
    if (!sent && sent.error().kind == base::async::TrySendError<FolderChange>::Kind::closed) break;
  }
}

}  // namespace kesu::device_agent::connectors
