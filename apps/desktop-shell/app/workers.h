// The short-lived worker threads that keep files and waits off the main thread: each owns copies
// of what it needs, does one job, posts its result as one UiEvent and ends.
//
//   auto wanted = std::make_shared<std::atomic<std::uint64_t>>(revision);
//   spawn_worker([=] { watch_path(profile, wanted, sender); });   // raise *wanted to wait longer
//
// A thread that cannot be started is a panic ("failed to spawn thread").
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "desktop-shell/app/ui_event.h"

namespace kesu::desktop_shell {

// How long the hotkey-status watch waits after the last raise of the wanted revision.
inline constexpr std::chrono::seconds kHotkeyStatusWait{15};

// Runs the job on a plain detached thread.
void spawn_worker(std::function<void()> job);

// Waits until the device agent's "hotkeys-status.json" in `profile` describes at least the wanted
// revision, or until kHotkeyStatusWait passed since the wanted revision last rose, then posts
// HotkeyStatusChanged. The folder is watched (creations, writes, attributes, removals, moves), so
// the wait sleeps until something changes there; a folder that cannot be watched ends the wait
// at once, so the main thread reads the status anyway.
void watch_path(const std::filesystem::path& profile,
                const std::shared_ptr<std::atomic<std::uint64_t>>& wanted, const UiSender& sender,
                std::chrono::milliseconds wait = kHotkeyStatusWait);

}  // namespace kesu::desktop_shell
