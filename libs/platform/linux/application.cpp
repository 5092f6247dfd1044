// The application's facilities (alerts, the delegate and its events, power, the browser, texts
// for the user interface): the stand-in when the process runs with it, otherwise Linux's: the
// dialogs the program installed (alert_backend.h; none: an alert answers its last button),
// logind's sleep and wake, xdg-open.
#include <atomic>
#include <memory>

#include "base/text.h"
#include "platform/alert.h"
#include "platform/app_delegate.h"
#include "platform/browser.h"
#include "platform/linux/alert_backend.h"
#include "platform/linux/application_events.h"
#include "platform/linux/detached_process.h"
#include "platform/linux/logind.h"
#include "platform/main_queue.h"
#include "platform/ns_string.h"
#include "platform/power.h"
#include "platform/sim/sim.h"

namespace kesu::platform {

std::string ns_string(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || !base::text::is_valid_utf8(text)) return {};
  return std::string(text);
}

namespace {

std::atomic<linux_backend::AlertBackend>& alert_backend() {
  static std::atomic<linux_backend::AlertBackend> backend{nullptr};
  return backend;
}

}  // namespace

void linux_backend::set_alert_backend(AlertBackend backend) {
  alert_backend().store(backend);
}

std::optional<std::int64_t> alert::run_modal(const Alert& alert) {
  if (!main_queue::on_main_thread()) return std::nullopt;
  Alert shown{ns_string(alert.title), ns_string(alert.message), alert.style, {}};
  for (const auto& b : alert.buttons) shown.buttons.push_back(ns_string(b));
  if (sim::Sim* s = sim::active()) return s->application().run_alert(shown);
  if (const auto backend = alert_backend().load()) return backend(shown);
  if (shown.buttons.empty()) return std::nullopt;
  return static_cast<std::int64_t>(shown.buttons.size()) - 1;
}

namespace application {
namespace {

std::atomic<Delegate*>& installed() {
  static std::atomic<Delegate*> delegate{nullptr};
  return delegate;
}

// One event on its way to the main queue.
struct Event {
  bool reopen = false;
  std::optional<std::int64_t> tag;
};

void deliver(void* context) {
  const std::unique_ptr<Event> event(static_cast<Event*>(context));
  Delegate* delegate = installed().load();
  if (!delegate) return;
  if (event->reopen) {
    (void)delegate->should_handle_reopen(/*has_visible_windows=*/false);
  } else {
    delegate->menu_action(event->tag);
  }
}

}  // namespace

void set_activation_policy_accessory() {
  // No Dock and no main menu on Linux: nothing to change.
}

void set_delegate(Delegate* delegate) {
  installed().store(delegate);
}

void post_reopen() {
  main_queue::post(&deliver, new Event{true, std::nullopt});
}

void post_menu_action(std::optional<std::int64_t> sender_tag) {
  main_queue::post(&deliver, new Event{false, sender_tag});
}

}  // namespace application

std::unique_ptr<power::Connection> power::register_for_system_power(Callback callback) {
  if (sim::Sim* s = sim::active()) {
    return s->application().register_for_system_power(std::move(callback));
  }
  return linux_backend::logind_power(std::move(callback));
}

std::expected<void, std::string> browser::open_url(std::string_view url) {
  if (sim::Sim* s = sim::active()) return s->application().open_url(url);
  return linux_backend::start_detached("xdg-open", url, /*search_path=*/true);
}

}  // namespace kesu::platform
