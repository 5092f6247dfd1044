// The stand-in's application facilities (alert.h, browser.h, power.h, app_delegate.h,
// status_item.h): alerts logged and answered from the scenario, the menu-bar item's shows and
// removals logged, the scenario's program as the browser, power connections fed by the control
// socket, and the application's reopen and menu events.
//
//   auto& app = sim->application();
//   auto answer = app.run_alert({.title = "T", .buttons = {"确定", "取消"}});   // logged; 1
//   (void)sim->apply(R"({"op":"power","message":"will_sleep"})");   // every connection
//   app.allowed_power_changes();                                     // ids allowed so far
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/alert.h"
#include "platform/power.h"
#include "platform/sim/scenario.h"
#include "platform/status_item.h"

namespace kesu::platform::sim {

class ApplicationStandIn {
 public:
  explicit ApplicationStandIn(const Scenario& scenario);
  ~ApplicationStandIn();
  ApplicationStandIn(const ApplicationStandIn&) = delete;
  ApplicationStandIn& operator=(const ApplicationStandIn&) = delete;

  // Takes the scenario's alert log, alert answers, status log, browser and power knobs.
  void load(const Scenario& scenario);

  // The next queued answer, else the last button's index (0 without buttons); the alert and
  // its answer are appended to the alert log as one JSON line.
  [[nodiscard]] std::optional<std::int64_t> run_alert(const alert::Alert& alert);
  // Appended to the status log as one JSON line with sorted keys: the item shown, or
  // {"removed":true}.
  void show_status_item(const status_item::Shown& item);
  void remove_status_item();
  // Starts the scenario's browser with the URL; without one: "no browser in the scenario".
  [[nodiscard]] std::expected<void, std::string> open_url(std::string_view url);
  [[nodiscard]] std::unique_ptr<power::Connection> register_for_system_power(
      power::Callback callback);

  // The control socket's events.
  void reopen();
  void menu(std::optional<std::int64_t> tag);
  void power(op::PowerMessage message);

  // The notification ids allowed so far, in order.
  [[nodiscard]] std::vector<power::NotificationId> allowed_power_changes();

  struct PowerState;

 private:
  std::mutex mutex_;
  std::optional<std::string> alert_log_;
  std::vector<std::int64_t> answers_;
  std::size_t next_answer_ = 0;
  std::optional<std::string> status_log_;
  std::optional<std::string> browser_;
  bool register_fails_ = false;
  bool source_fails_ = false;
  std::shared_ptr<PowerState> power_;
};

}  // namespace kesu::platform::sim
