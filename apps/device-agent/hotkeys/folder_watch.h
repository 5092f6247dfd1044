// The hotkey worker's folder watcher: the thread "device-hotkey-settings-kqueue" watches the
// device's profile folder with inotify (creations, deletions, changes, attribute changes, moves,
// closes after writing, and the folder's own deletion or move) and, on every event, signals the
// worker's reload source and wakes its run loop. It waits in steps of 0.5 s and ends when its stop
// flag is set; a folder that cannot be watched ends it at once.
//
//   auto stop = std::make_shared<std::atomic<bool>>(false);
//   std::thread watcher(hotkey_file_watcher, folder, stop, source, loop);
//   ...; stop->store(true); watcher.join();
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

#include "platform/run_loop.h"

namespace kesu::device_agent::hotkeys {

void hotkey_file_watcher(std::filesystem::path folder, std::shared_ptr<std::atomic<bool>> stop,
                         std::shared_ptr<platform::RunLoop::Source> source,
                         std::shared_ptr<platform::RunLoop> loop);

}  // namespace kesu::device_agent::hotkeys
