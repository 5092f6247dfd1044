#include "platform/sim/application.h"

#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <utility>

#include "base/fd.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/os_error.h"
#include "platform/linux/application_events.h"
#include "platform/linux/detached_process.h"
#include "platform/power_delivery.h"
#include "platform/run_loop.h"

namespace kesu::platform::sim {
namespace {

namespace json = base::json;

// One line of the alert log.
struct AlertLine {
  std::string title;
  std::string text;
  std::string style;
  std::vector<std::string> buttons;
  std::int64_t answer = 0;
};

constexpr auto json_record(json::For<AlertLine>) {
  return json::record<AlertLine>(
      "AlertLine", json::field("title", &AlertLine::title), json::field("text", &AlertLine::text),
      json::field("style", &AlertLine::style), json::field("buttons", &AlertLine::buttons),
      json::field("answer", &AlertLine::answer));
}

void append_line(std::string_view log, const std::string& path, const std::string& line) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.ok() || !base::write_all(fd.get(), line + "\n")) {
    std::cerr << "kesu platform stand-in: " << log << ' ' << path << ": "
              << base::os_error_text(errno) << '\n';
  }
}

// One show of the menu-bar item, its keys in byte order.
std::string status_line(const status_item::Shown& item) {
  json::Writer w;
  w.begin_object();
  w.key("items");
  w.begin_array();
  for (const status_item::Entry& entry : item.entries) {
    w.begin_object();
    if (const auto* i = std::get_if<status_item::Item>(&entry)) {
      w.key("enabled");
      w.value_bool(i->enabled);
      w.key("tag");
      w.value_i64(i->tag);
      w.key("title");
      w.value_string(i->title);
    } else {
      w.key("separator");
      w.value_bool(true);
    }
    w.end_object();
  }
  w.end_array();
  w.key("menu");
  w.value_string(item.menu_title);
  w.key("title");
  w.value_string(item.title);
  w.key("tooltip");
  w.value_string(item.tooltip);
  w.end_object();
  // The texts went through ns_string: UTF-8 by construction.
  return json::utf8_by_construction(w.take());
}

power::Message message_of(op::PowerMessage m) {
  switch (m) {
    case op::PowerMessage::can_sleep:
      return power::Message::can_system_sleep;
    case op::PowerMessage::will_sleep:
      return power::Message::system_will_sleep;
    case op::PowerMessage::powered_on:
      break;
  }
  return power::Message::system_has_powered_on;
}

}  // namespace

struct ApplicationStandIn::PowerState {
  std::mutex mutex;
  std::vector<std::weak_ptr<power::Delivery>> connections;
  power::NotificationId next_id = 0;
  std::vector<power::NotificationId> allowed;
};

namespace {

class SimConnection final : public power::Connection {
 public:
  SimConnection(std::shared_ptr<power::Delivery> core,
                std::shared_ptr<ApplicationStandIn::PowerState> state, bool source_fails)
      : core_(std::move(core)), state_(std::move(state)), source_fails_(source_fails) {}
  ~SimConnection() override { core_->close(); }
  std::shared_ptr<RunLoop::Source> run_loop_source() override {
    return source_fails_ ? nullptr : core_->source;
  }
  void allow_power_change(power::NotificationId id) override {
    std::lock_guard lock(state_->mutex);
    state_->allowed.push_back(id);
  }

 private:
  std::shared_ptr<power::Delivery> core_;
  std::shared_ptr<ApplicationStandIn::PowerState> state_;
  bool source_fails_;
};

}  // namespace

ApplicationStandIn::ApplicationStandIn(const Scenario& scenario)
    : power_(std::make_shared<PowerState>()) {
  load(scenario);
}

ApplicationStandIn::~ApplicationStandIn() = default;

void ApplicationStandIn::load(const Scenario& scenario) {
  std::lock_guard lock(mutex_);
  alert_log_ = scenario.alert_log;
  status_log_ = scenario.status_log;
  answers_ = scenario.alert_answers;
  next_answer_ = 0;
  browser_ = scenario.browser;
  register_fails_ = scenario.knobs.power_register_fails;
  source_fails_ = scenario.knobs.power_source_fails;
}

std::optional<std::int64_t> ApplicationStandIn::run_alert(const alert::Alert& alert) {
  AlertLine line{alert.title, alert.message, std::string(alert::style_name(alert.style)),
                 alert.buttons, 0};
  std::optional<std::string> log;
  {
    std::lock_guard lock(mutex_);
    if (next_answer_ < answers_.size()) {
      line.answer = answers_[next_answer_++];
    } else if (!alert.buttons.empty()) {
      line.answer = static_cast<std::int64_t>(alert.buttons.size()) - 1;
    }
    log = alert_log_;
  }
  // The texts went through ns_string: UTF-8 by construction.
  if (log) append_line("alert log", *log, json::utf8_by_construction(json::write(line)));
  return line.answer;
}

void ApplicationStandIn::show_status_item(const status_item::Shown& item) {
  std::optional<std::string> log;
  {
    std::lock_guard lock(mutex_);
    log = status_log_;
  }
  if (log) append_line("status log", *log, status_line(item));
}

void ApplicationStandIn::remove_status_item() {
  std::optional<std::string> log;
  {
    std::lock_guard lock(mutex_);
    log = status_log_;
  }
  if (log) append_line("status log", *log, R"({"removed":true})");
}

std::expected<void, std::string> ApplicationStandIn::open_url(std::string_view url) {
  std::optional<std::string> browser;
  {
    std::lock_guard lock(mutex_);
    browser = browser_;
  }
  if (!browser) return std::unexpected(std::string("no browser in the scenario"));
  return linux_backend::start_detached(*browser, url, /*search_path=*/false);
}

std::unique_ptr<power::Connection> ApplicationStandIn::register_for_system_power(
    power::Callback callback) {
  bool source_fails = false;
  {
    std::lock_guard lock(mutex_);
    if (register_fails_) return nullptr;
    source_fails = source_fails_;
  }
  auto core = power::Delivery::on_current_loop(std::move(callback));
  {
    std::lock_guard lock(power_->mutex);
    std::erase_if(power_->connections, [](const auto& w) { return w.expired(); });
    power_->connections.push_back(core);
  }
  return std::make_unique<SimConnection>(std::move(core), power_, source_fails);
}

void ApplicationStandIn::reopen() {
  application::post_reopen();
}

void ApplicationStandIn::menu(std::optional<std::int64_t> tag) {
  application::post_menu_action(tag);
}

void ApplicationStandIn::power(op::PowerMessage message) {
  std::vector<std::shared_ptr<power::Delivery>> live;
  power::NotificationId id = 0;
  {
    std::lock_guard lock(power_->mutex);
    id = ++power_->next_id;
    for (const auto& weak : power_->connections) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
  }
  for (const auto& c : live) c->post(message_of(message), id);
}

std::vector<power::NotificationId> ApplicationStandIn::allowed_power_changes() {
  std::lock_guard lock(power_->mutex);
  return power_->allowed;
}

}  // namespace kesu::platform::sim
