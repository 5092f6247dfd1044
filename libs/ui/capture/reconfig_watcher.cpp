#include "ui/capture/reconfig_watcher.h"

#include <fmt/format.h>

#include <system_error>
#include <variant>

#include "base/async/channel.h"
#include "base/thread_name.h"
#include "platform/display.h"

namespace kesu::ui::wgc_frame_source {

void on_display_reconfiguration(const std::weak_ptr<capture_common::CurrentFrameMailbox>& mailbox,
                                std::uint32_t flags) {
  if (flags & platform::display::kBeginConfiguration) return;
  if (auto m = mailbox.lock()) m->request_rebuild();
}

namespace {

using Report = std::variant<std::shared_ptr<platform::RunLoop>, std::string>;

void watch(base::async::Sender<Report> report,
           std::weak_ptr<capture_common::CurrentFrameMailbox> mailbox) {
  base::set_current_thread_name("macos-display-reconfig");
  auto& displays = platform::display::displays();
  auto registration = displays.add_reconfiguration_callback(
      [mailbox](platform::display::DisplayId, std::uint32_t flags) {
        on_display_reconfiguration(mailbox, flags);
      });
  if (!registration) {
    (void)report.blocking_send(fmt::format(
        "CGDisplayRegisterReconfigurationCallback failed with CGError {}", registration.error()));
    return;
  }
  auto loop = platform::RunLoop::current();
  auto keep_alive = std::make_shared<platform::RunLoop::Source>();  // something to wait on
  loop->add_source(keep_alive);
  const bool delivered = report.blocking_send(loop).has_value();
  {
    auto done = std::move(report);
  }  // the starter sees the channel close if it did not get the loop
  if (delivered) loop->run();
  loop->remove_source(keep_alive);
  displays.remove_reconfiguration_callback(*registration);
}

}  // namespace

std::expected<DisplayReconfigWatcher, std::string> DisplayReconfigWatcher::start(
    std::weak_ptr<capture_common::CurrentFrameMailbox> mailbox) {
  auto [tx, rx] = base::async::channel<Report>(1);
  std::thread thread;
  try {
    thread = std::thread(watch, std::move(tx), std::move(mailbox));
  } catch (const std::system_error& e) {
    return std::unexpected("start macOS display reconfiguration watcher: " + e.code().message());
  }
  auto report = rx.blocking_recv();
  if (report) {
    if (auto* loop = std::get_if<std::shared_ptr<platform::RunLoop>>(&*report)) {
      return DisplayReconfigWatcher(std::move(*loop), std::move(thread));
    }
    thread.join();
    return std::unexpected(std::get<std::string>(*report));
  }
  thread.join();
  return std::unexpected(
      std::string("macOS display reconfiguration watcher ended during initialization"));
}

DisplayReconfigWatcher& DisplayReconfigWatcher::operator=(DisplayReconfigWatcher&& o) noexcept {
  if (this != &o) {
    stop();
    loop_ = std::move(o.loop_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

void DisplayReconfigWatcher::stop() {
  if (loop_) loop_->stop();
  if (thread_.joinable()) thread_.join();
  loop_.reset();
}

}  // namespace kesu::ui::wgc_frame_source
