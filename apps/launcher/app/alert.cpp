#include "launcher/app/alert.h"

#include <string>
#include <vector>

namespace kesu::launcher {

using Style = platform::alert::Style;

std::size_t show_alert(std::string_view title, std::string_view message, Style style,
                       std::initializer_list<std::string_view> buttons) {
  return show_alert(title, message, style, std::span(buttons.begin(), buttons.size()));
}

std::size_t show_alert(std::string_view title, std::string_view message, Style style,
                       std::span<const std::string_view> buttons) {
  platform::alert::Alert alert{std::string(title), std::string(message), style, {}};
  for (std::string_view b : buttons) alert.buttons.emplace_back(b);
  const auto answer = platform::alert::run_modal(alert);
  if (buttons.empty()) return 0;
  const std::size_t last = buttons.size() - 1;
  if (!answer || *answer < 0 || static_cast<std::uint64_t>(*answer) > last) return last;
  return static_cast<std::size_t>(*answer);
}

void alert_system_too_old(std::string_view text) {
  (void)show_alert(kProductName, text, Style::warning, {"确定"});
}

void alert_already_running() {
  (void)show_alert(kProductName, "Tavren已经在运行。请从菜单栏图标打开聊天窗口。",
                   Style::informational, {"确定"});
}

void alert_running_in_another_mode() {
  (void)show_alert(kProductName, "Tavren已在运行。更改设备登记前，请先退出当前客户端。",
                   Style::informational, {"确定"});
}

bool confirm_forget_local() {
  return show_alert("删除本地登记信息",
                    "请先在账号页面撤销此设备并退出账号。要删除当前 macOS "
                    "用户保存的Tavren登记信息吗？此操作不会删除云端记录或其他应用数据。",
                    Style::informational, {"确定", "取消"}) == 0;
}

void alert_login_profile_unusable(const FlowError& error) {
  (void)show_alert(kProductName, login_outcome_text(error).message, Style::warning, {"确定"});
}

bool confirm_interrupting_task(int menu_tag) {
  const std::string message = std::string("AI 正在执行任务，") +
                              (menu_tag == 5 ? "停止设备连接" : "退出Tavren") +
                              "会中断它。要继续吗？";
  return show_alert(kProductName, message, Style::warning, {"继续", "取消"}) == 0;
}

bool confirm_update_install(std::string_view update_text) {
  return show_alert("Tavren更新", update_text, Style::informational, {"现在安装", "稍后"}) == 0;
}

}  // namespace kesu::launcher
