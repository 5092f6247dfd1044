#include "launcher/app/power_monitor.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "base/os_error.h"
#include "base/thread_name.h"
#include "launcher/app/power_events.h"
#include "launcher/control/shared_client.h"
#include "platform/power.h"

namespace kesu::launcher {
namespace {

// The power channel: unbounded, one sender (the power thread's notifier context), closed when
// that sender goes.
class PowerChannel {
 public:
  void send(bool awake) {
    {
      std::lock_guard lock(mutex_);
      values_.push_back(awake);
    }
    changed_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_one();
  }
  // The next value; none once closed and empty.
  std::optional<bool> receive() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || !values_.empty(); });
    if (values_.empty()) return std::nullopt;
    const bool value = values_.front();
    values_.pop_front();
    return value;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<bool> values_;
  bool closed_ = false;
};

// The sending side: closes the channel when the last copy goes.
class PowerSender {
 public:
  explicit PowerSender(std::shared_ptr<PowerChannel> channel)
      : closer_(channel.get(), [channel](PowerChannel* c) { c->close(); }) {}
  void send(bool awake) const { closer_->send(awake); }

 private:
  std::shared_ptr<PowerChannel> closer_;
};

struct Started {
  std::shared_ptr<platform::RunLoop> run_loop;
  std::shared_ptr<platform::RunLoop::Source> stop_source;
};
using Report = std::variant<Started, std::string>;

void dispatch_thread(std::shared_ptr<PowerChannel> channel, PowerCallbacks callbacks) {
  base::set_current_thread_name("vaxo-power-dispatch");
  while (const auto awake = channel->receive()) {
    if (*awake) {
      if (callbacks.wake) callbacks.wake();
    } else if (callbacks.sleep) {
      callbacks.sleep();
    }
  }
}

void power_thread(PowerSender sender, std::promise<Report> report,
                  std::shared_ptr<std::atomic<bool>> stop) {
  base::set_current_thread_name("vaxo-power-macos");
  PowerContext context;
  context.sink = [sender = std::move(sender)](bool awake) { sender.send(awake); };
  auto connection = platform::power::register_for_system_power(
      [&context](platform::power::Message message, platform::power::NotificationId id) {
        power_event_callback(context, message, id);
      });
  if (!connection) {
    report.set_value(std::string("iokit_register_power_failed"));
    return;
  }
  context.connection = connection.get();
  auto source = connection->run_loop_source();
  if (!source) {
    report.set_value(std::string("iokit_runloop_source_failed"));
    return;
  }
  auto stop_source = std::make_shared<platform::RunLoop::Source>(stop_current_run_loop);
  auto loop = platform::RunLoop::current();
  loop->add_source(source);
  loop->add_source(stop_source);
  report.set_value(Started{loop, stop_source});
  if (!stop->load()) loop->run();
  loop->remove_source(stop_source);
  loop->remove_source(source);
  context.connection = nullptr;
  connection.reset();
  // The context (and with it the channel's sender) goes when this frame ends.
}

void join_unless_self(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace

void RenewTimerSlot::stop() {
  std::shared_ptr<RenewTimerControl> stopped;
  std::thread timer;
  {
    std::lock_guard lock(mutex);
    stopped = std::move(control);
    timer = std::move(thread);
  }
  if (stopped) stop_renew_timer(*stopped);
  if (!timer.joinable()) return;
  if (timer.get_id() == std::this_thread::get_id()) {
    timer.detach();
  } else {
    timer.join();
  }
}

void wake_after_sleep(RenewTimerSlot& slot) {
  reset_shared_http_client();
  std::lock_guard lock(slot.mutex);
  if (slot.control) wake_renew_timer(*slot.control, /*forget_due=*/true);
}

PowerMonitor::~PowerMonitor() {
  stop_power_monitor(*this);
}

std::expected<PowerMonitor, std::string> start_power_monitor(PowerCallbacks callbacks) {
  auto channel = std::make_shared<PowerChannel>();
  PowerMonitor monitor;
  try {
    monitor.dispatch_thread_ = std::thread(dispatch_thread, channel, std::move(callbacks));
  } catch (const std::system_error& e) {
    return std::unexpected("power_dispatch_thread_failed:" + base::os_error_text(e.code().value()));
  }
  std::promise<Report> report;
  auto reported = report.get_future();
  monitor.stop_ = std::make_shared<std::atomic<bool>>(false);
  {
    PowerSender sender(std::move(channel));
    try {
      monitor.power_thread_ =
          std::thread(power_thread, std::move(sender), std::move(report), monitor.stop_);
    } catch (const std::system_error& e) {
      // The sender went with the failed start: the dispatch thread sees the channel closed.
      monitor.dispatch_thread_.join();
      return std::unexpected("iokit_thread_spawn_failed:" + base::os_error_text(e.code().value()));
    }
  }
  std::optional<Report> outcome;
  try {
    outcome = reported.get();
  } catch (const std::future_error&) {
  }
  if (!outcome || std::holds_alternative<std::string>(*outcome)) {
    monitor.power_thread_.join();
    monitor.dispatch_thread_.join();
    return std::unexpected(outcome ? std::get<std::string>(std::move(*outcome))
                                   : std::string("iokit_thread_aborted"));
  }
  auto& started = std::get<Started>(*outcome);
  monitor.run_loop_ = std::move(started.run_loop);
  monitor.stop_source_ = std::move(started.stop_source);
  return monitor;
}

std::expected<PowerMonitor, std::string> start_power_monitor(std::shared_ptr<RenewTimerSlot> slot) {
  return start_power_monitor(
      PowerCallbacks{.wake = [slot] { wake_after_sleep(*slot); }, .sleep = nullptr});
}

void stop_power_monitor(PowerMonitor& monitor) {
  if (monitor.stop_) monitor.stop_->store(true);
  if (monitor.stop_source_) monitor.stop_source_->signal();
  if (monitor.run_loop_) {
    monitor.run_loop_->stop();
    monitor.run_loop_->wake();
  }
  join_unless_self(monitor.power_thread_);
  join_unless_self(monitor.dispatch_thread_);
  monitor.run_loop_.reset();
  monitor.stop_source_.reset();
}

}  // namespace kesu::launcher
