// The plugins folder watcher: an operating-system thread that sends the connector manager a
// change notice whenever the plugins folder or one of its immediate subfolders changes (an entry
// created, removed or renamed, attributes changed, the folder itself deleted or moved). Files
// rewritten in place, without a new directory entry, are not seen; the desktop shell writes
// atomically (a temporary file renamed into place), so its writes are.
//
//   auto [notices, changes] = async::channel<FolderChange>(1);
//   std::thread(plugins_dir_watcher, plugins_dir, std::move(notices)).detach();
//   while (co_await changes.recv()) reload();
//
// Watches are inotify watches on the plugins folder and each folder directly inside it (links to
// folders followed; deeper folders never). A watch follows its folder, not its path: when the
// folder is deleted, moved or swapped for another (rename with RENAME_EXCHANGE), the path's watch
// is dropped and the rescan watches whatever folder the path names now. After every wake-up with
// events the set is brought in line with the folders that exist, and one notice is offered
// without waiting: a notice already waiting stands for any number of changes. A plugins folder
// that is gone is looked for again at every 1 s step, and its return is a change too. The thread waits in steps of 1 s and ends once the
// receiving end is gone (or at once when no inotify instance can be had), closing its watches
// and its sending end.
#pragma once

#include <filesystem>
#include <map>

#include "base/async/channel.h"

namespace kesu::device_agent::connectors {

struct FolderChange {};

inline constexpr std::string_view kFolderWatchThreadName = "connector-folder-watch";

// The thread body; creates the plugins folder (and missing parents) first, ignoring failures.
void plugins_dir_watcher(std::filesystem::path plugins_dir,
                         base::async::Sender<FolderChange> notices);

// The watch table of one inotify instance: folder path to watch descriptor.
class WatchTable {
 public:
  explicit WatchTable(int inotify_fd) : fd_(inotify_fd) {}
  WatchTable(const WatchTable&) = delete;
  WatchTable& operator=(const WatchTable&) = delete;
  ~WatchTable();

  // Brings the table in line with the folders that exist now: the plugins folder and every
  // entry directly inside it that is a folder (following links). A folder that cannot be
  // watched is left out and tried again at the next call.
  void watch_directory_tree(const std::filesystem::path& plugins_dir);
  [[nodiscard]] const std::map<std::filesystem::path, int>& watched() const { return table_; }
  // Forgets every path of a watch whose folder went away or moved (IN_IGNORED, IN_DELETE_SELF,
  // IN_MOVE_SELF), so that the next rescan watches what the path names then. `removed`: the
  // kernel has already dropped the watch.
  void drop_watch(int wd, bool removed);
  // Forgets every watch (events were lost: the next rescan starts afresh).
  void drop_all();

 private:
  void forget(std::map<std::filesystem::path, int>::iterator it);
  int fd_;
  std::map<std::filesystem::path, int> table_;
};

}  // namespace kesu::device_agent::connectors
