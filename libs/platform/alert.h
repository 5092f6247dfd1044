// Modal alerts: a title, a message, a style and buttons in order; the answer is which button the
// user pressed. The launcher asks every question of its dialogs through one.
//
//   using namespace kesu::platform;
//   auto answer = alert::run_modal({.title = "Tavren", .message = text,
//                                   .style = alert::Style::informational,
//                                   .buttons = {"确定", "取消"}});
//   if (answer && *answer == 1) ...   // "取消"
//
// Main thread only (main_queue.h): called from any other thread it shows nothing. Every text
// passes through ns_string. The backend is chosen with the display's (display.h): the stand-in
// writes each alert as one JSON line {"title","text","style","buttons","answer"} to its
// scenario's `alert_log` and answers from the scenario's `alert_answers`, in order, then with the
// last button; without it there is no dialog yet and every alert answers its last button.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesu::platform::alert {

enum class Style { warning, informational, critical };

// "warning", "informational", "critical".
[[nodiscard]] constexpr std::string_view style_name(Style style) {
  switch (style) {
    case Style::warning:
      return "warning";
    case Style::critical:
      return "critical";
    case Style::informational:
      break;
  }
  return "informational";
}

struct Alert {
  std::string title;    // the alert's message text
  std::string message;  // its informative text
  Style style = Style::informational;
  std::vector<std::string> buttons;  // left to right as the system orders them: the first is
                                     // the default button
};

// The system's answer: the pressed button's index (0 for the first) as the system reports it,
// which need not be one of the buttons; none when no alert could be shown.
[[nodiscard]] std::optional<std::int64_t> run_modal(const Alert& alert);

}  // namespace kesu::platform::alert
