// The display reconfiguration watcher: a thread ("macos-display-reconfig") that registers for
// display reconfiguration callbacks and runs its run loop, where they arrive. Every completed
// reconfiguration asks the capture's mailbox for a stream rebuild (the begin notification is
// ignored; several in a row merge into one rebuild).
//
//   auto watcher = wgc_frame_source::DisplayReconfigWatcher::start(mailbox);   // weak reference
//   if (!watcher) return fail(watcher.error());
//   ...
//   watcher->stop();   // also on destruction: stops the loop and joins the thread
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "platform/run_loop.h"
#include "ui/capture/mailbox.h"

namespace kesu::ui::wgc_frame_source {

class DisplayReconfigWatcher {
 public:
  // Blocks until the thread reports its run loop or fails. Errors: "start macOS display
  // reconfiguration watcher: {}", "CGDisplayRegisterReconfigurationCallback failed with CGError
  // {}", "macOS display reconfiguration watcher ended during initialization".
  [[nodiscard]] static std::expected<DisplayReconfigWatcher, std::string> start(
      std::weak_ptr<capture_common::CurrentFrameMailbox> mailbox);

  DisplayReconfigWatcher(DisplayReconfigWatcher&&) noexcept = default;
  DisplayReconfigWatcher& operator=(DisplayReconfigWatcher&& o) noexcept;
  ~DisplayReconfigWatcher() { stop(); }

  void stop();

 private:
  DisplayReconfigWatcher(std::shared_ptr<platform::RunLoop> loop, std::thread thread)
      : loop_(std::move(loop)), thread_(std::move(thread)) {}
  std::shared_ptr<platform::RunLoop> loop_;
  std::thread thread_;
};

// The callback's rule, on its own for tests: a completed reconfiguration asks for a rebuild.
void on_display_reconfiguration(const std::weak_ptr<capture_common::CurrentFrameMailbox>& mailbox,
                                std::uint32_t flags);

}  // namespace kesu::ui::wgc_frame_source
