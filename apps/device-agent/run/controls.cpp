#include "device-agent/run/controls.h"

#include <string>

#include "device-agent/run/device_error_log.h"
#include "device-agent/run/status_lines.h"
#include "ui/capture/pacing.h"

namespace kesu::device_agent {
namespace {

struct HotkeyRunLoopSlot {
  std::mutex mutex;
  std::shared_ptr<platform::RunLoop> loop;
};

// Process-wide, never destroyed.
HotkeyRunLoopSlot& hotkey_slot() {
  static auto* slot = new HotkeyRunLoopSlot;
  return *slot;
}

void interrupt_arrivals() {
  ui::capture_types::CaptureArrivals::instance().interrupt();
}

}  // namespace

std::optional<std::string_view> stop_reason_code(std::uint8_t value) {
  switch (static_cast<StopReason>(value)) {
    case StopReason::stop_hotkey:
      return "stop_hotkey";
    case StopReason::launcher_stop:
      return "launcher_stop";
    case StopReason::console_interrupt:
      return "console_interrupt";
    default:
      return std::nullopt;
  }
}

void set_hotkey_run_loop(std::shared_ptr<platform::RunLoop> loop) {
  auto& slot = hotkey_slot();
  std::lock_guard lock(slot.mutex);
  slot.loop = std::move(loop);
}

void clear_hotkey_run_loop() {
  set_hotkey_run_loop(nullptr);
}

StopRequested::StopRequested(const AgentControls& controls)
    : stop_requested_(controls.stop_requested),
      receiver_(std::make_unique<base::async::watch::Receiver<bool>>(controls.stop_watch_seed_)) {}

std::optional<base::async::Elapsed> StopRequested::poll() {
  if (stop_requested_->load()) return base::async::Elapsed{};
  if (!changed_) changed_.emplace(receiver_->changed());
  // Every published value not seen yet, or the sender's end, is a reason to look again.
  while (auto change = changed_->poll()) {
    if (!*change || stop_requested_->load()) return base::async::Elapsed{};
  }
  return std::nullopt;
}

void StopRequested::arm(const std::shared_ptr<base::async::Waker>& w) {
  if (!changed_) changed_.emplace(receiver_->changed());
  changed_->arm(w);
}

void StopRequested::disarm() {
  if (changed_) changed_->disarm();
}

std::shared_ptr<AgentControls> AgentControls::create() {
  return std::shared_ptr<AgentControls>(new AgentControls(base::async::watch::channel(false)));
}

AgentControls::AgentControls(
    std::pair<base::async::watch::Sender<bool>, base::async::watch::Receiver<bool>> watch)
    : stop_watch_(std::move(watch.first)), stop_watch_seed_(std::move(watch.second)) {}

void AgentControls::recompute_locked() {
  const bool paused = local_paused->load() || remote_paused->load() || stop_requested->load() ||
                      (link_epoch->load() % 2) != 0;
  input_paused->store(paused);
  if (paused) interrupt_arrivals();
}

void AgentControls::request_stop() {
  stop_requested->store(true);
  input_paused->store(true);
  interrupt_arrivals();
  (void)stop_watch_.send(true);
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(stop_signal->mutex);
    stop_signal->stopped = true;
    stop_signal->cv.notify_all();
    wakes = std::move(stop_signal->wakes);
    stop_signal->wakes.clear();
  }
  for (auto& wake : wakes) wake();
  auto& slot = hotkey_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.loop) slot.loop->stop();
}

void AgentControls::on_stop(std::function<void()> wake) {
  {
    std::lock_guard lock(stop_signal->mutex);
    if (!stop_signal->stopped) {
      stop_signal->wakes.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

void AgentControls::request_local_stop(StopReason reason) {
  std::uint8_t none = 0;
  (void)stop_reason_.compare_exchange_strong(none, static_cast<std::uint8_t>(reason));
  local_stop->store(true);
  request_stop();
}

void AgentControls::set_pause_request(bool local, bool paused) {
  std::lock_guard lock(lock_);
  (local ? local_paused : remote_paused)->store(paused);
  recompute_locked();
  changed->notify_waiters();
}

void AgentControls::toggle_local_pause() {
  std::lock_guard lock(lock_);
  if (local_paused->load()) {
    local_paused->store(false);
  } else if (remote_paused->load()) {
    remote_paused->store(false);
  } else {
    local_paused->store(true);
  }
  recompute_locked();
  changed->notify_waiters();
}

void AgentControls::mark_link_lost() {
  std::lock_guard lock(lock_);
  if (link_epoch->load() % 2 == 0) link_epoch->fetch_add(1);
  input_paused->store(true);
  interrupt_arrivals();
}

void AgentControls::mark_link_attached() {
  std::lock_guard lock(lock_);
  if (link_epoch->load() % 2 != 0) link_epoch->fetch_add(1);
  recompute_locked();
}

void AgentControls::report_stop_reason(const std::optional<std::filesystem::path>& log) const {
  if (!local_stop->load()) return;
  const auto code = stop_reason_code(stop_reason_.load());
  if (!code) return;
  print_status_line("device-agent quit: " + std::string(*code));
  if (log) (void)append_device_error(*log, *code, std::nullopt);
}

}  // namespace kesu::device_agent
