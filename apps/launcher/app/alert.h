// The launcher's dialogs: one modal alert (show_alert) on the main thread, and the fixed
// questions and notices the launcher asks with it. Each question's answer means "go on" only
// for the button that says so; an alert that could not be shown, or an answer that names no
// button, counts as the last button, so nothing is deleted or installed without a yes.
//
//   if (confirm_forget_local()) forget_local_state(...);   // "确定" of "确定", "取消"
//   std::size_t i = show_alert("Tavren", text, platform::alert::Style::warning, {"确定"});
//
// Main thread only (app/main_thread.h hands work to it).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>

#include "launcher/session/flow_error.h"
#include "platform/alert.h"

namespace kesu::launcher {

// The product's name, the title of most of the launcher's alerts.
inline constexpr std::string_view kProductName = "Tavren";

// The index of the pressed button (0 for the first); the last button when the alert could not
// be shown or the system's answer is no button's index; 0 without buttons.
[[nodiscard]] std::size_t show_alert(std::string_view title, std::string_view message,
                                     platform::alert::Style style,
                                     std::span<const std::string_view> buttons);
[[nodiscard]] std::size_t show_alert(std::string_view title, std::string_view message,
                                     platform::alert::Style style,
                                     std::initializer_list<std::string_view> buttons);

// A start on a system that is too old: the start-up check's text; the launcher exits after.
void alert_system_too_old(std::string_view text);
// A second interactive instance whose "activate_chat" went unanswered.
void alert_already_running();
// A second instance in another mode.
void alert_running_in_another_mode();
// --forget-local: true to delete the local enrollment ("确定").
[[nodiscard]] bool confirm_forget_local();
// The login profile cannot be used at start: its failure's user text.
void alert_login_profile_unusable(const FlowError& error);
// Menu tag 5 (stop the device) or 6 (quit) while the shell reports a running task: true to go
// on ("继续").
[[nodiscard]] bool confirm_interrupting_task(int menu_tag);
// A downloaded update is ready: true to install now ("现在安装").
[[nodiscard]] bool confirm_update_install(std::string_view update_text);

}  // namespace kesu::launcher
