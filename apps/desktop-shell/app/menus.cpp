#include "desktop-shell/app/menus.h"

#include <fmt/format.h>

#include <utility>

namespace kesu::desktop_shell {
namespace {

using platform::status_menus::MenuItem;
using Json = nlohmann::json;

constexpr std::string_view kJoin = " · ";

std::string grouped(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string mode_text(std::string_view mode) {
  if (mode == "auto") return "全自动";
  if (mode == "after_conversation") return "沟通后操作";
  return "状态同步中";
}

std::string screen_text(std::string_view screen) {
  if (screen == "unconnected") return "未连接";
  if (screen == "live") return "实时";
  if (screen == "held") return "画面暂停";
  return "连接中";
}

MenuNode command(std::string title, std::int64_t tag, bool checked = false) {
  return {MenuNode::Command{std::move(title), tag, checked}};
}
MenuNode separator() {
  return {MenuNode::Separator{}};
}

bool is_separator(const MenuNode& node) {
  return std::holds_alternative<MenuNode::Separator>(node.node);
}

MenuItem item_of(MenuItem::Kind kind, std::string title, std::int64_t tag = -1, bool enabled = true) {
  MenuItem item;
  item.kind = kind;
  item.title = std::move(title);
  item.tag = tag;
  item.enabled = enabled;
  return item;
}

Json action(std::initializer_list<std::pair<const std::string, Json>> members) {
  return Json(std::map<std::string, Json>(members));
}

}  // namespace

std::string quota_text(std::uint64_t remaining) {
  if (remaining > 99'999'999) return "无限额度";
  if (remaining > 99'999) {
    std::string tens = fmt::format("{:.1f}", static_cast<double>(remaining) / 10000.0);
    if (tens.ends_with(".0")) tens.resize(tens.size() - 2);
    return "约 " + tens + " 万次";
  }
  return "约 " + grouped(remaining) + " 次";
}

std::string menu_header_text(const std::optional<message::MenuState>& state) {
  if (!state) return "状态同步中 · 连接中";
  std::string text = mode_text(state->work_mode);
  text += kJoin;
  text += screen_text(state->screen_state);
  if (state->remaining_ai_operations) {
    text += kJoin;
    text += quota_text(*state->remaining_ai_operations);
  }
  return text;
}

std::vector<MenuNode> status_menu_model(const MenuInputs& in) {
  using namespace menu_tags;
  const auto& m = in.menu_state;
  std::vector<MenuNode> menu;
  menu.push_back({MenuNode::Label{menu_header_text(m)}});
  menu.push_back(separator());
  if (in.remote_peers > 0) {
    menu.push_back(
        command(fmt::format("远程连接中（{} 台）— 断开全部远程", in.remote_peers), kRevokeRemote));
    menu.push_back(separator());
  }
  menu.push_back({MenuNode::Choice{"全自动", kAuto, m && m->work_mode == "auto"}});
  menu.push_back(
      {MenuNode::Choice{"沟通后操作", kAfterConversation, m && m->work_mode == "after_conversation"}});
  menu.push_back(separator());
  menu.push_back(command("只出声音（不弹对话）", kVoiceOnly, m && m->read_aloud && m->voice_only));
  menu.push_back(command("语音收听", kListen, m && m->listening));
  menu.push_back(command("朗读回复", kReadAloud, m && m->read_aloud));
  if (m && m->reading) menu.push_back(command("停止朗读", kStopReading));
  menu.push_back(separator());
  if (m && m->acting) {
    menu.push_back(command("暂停操作电脑", kPause));
    menu.push_back(separator());
  } else if (m && m->paused) {
    menu.push_back(command("继续操作", kResume));
    menu.push_back(separator());
  }
  menu.push_back(command("打开主页面", kOpenMain));
  if (in.surface_in_effect) {
    menu.push_back(command("界面穿透（鼠键直通）", kClickThrough, in.click_through_checked));
  }
  if (in.orb_page_active) menu.push_back(command("显示 / 隐藏伙伴", kToggleOrb));
  menu.push_back(command("设置", kSettings));
  if (!in.account_ready) menu.push_back(command("登录", kLogin));
  menu.push_back(separator());
  MenuNode::Submenu more{"更多", {}};
  more.children.push_back(command("套餐与付款", kPlans));
  more.children.push_back(command("插件", kPlugins));
  for (std::size_t i = 0; i < in.plugin_labels.size(); ++i) {
    more.children.push_back(
        command(in.plugin_labels[i], kFirstPluginEntry + static_cast<std::int64_t>(i)));
  }
  more.children.push_back(command("检查更新", kCheckUpdates));
  if (in.account_ready) {
    more.children.push_back(separator());
    more.children.push_back(command("切换账户…", kSwitchAccount));
    more.children.push_back(command("退出登录…", kLogout));
  }
  menu.push_back({std::move(more)});
  menu.push_back(separator());
  menu.push_back(command("退出Tavren", kQuit));
  return menu;
}

std::vector<MenuNode> normalize_menu(std::vector<MenuNode> nodes) {
  std::vector<MenuNode> out;
  out.reserve(nodes.size());
  for (auto& node : nodes) {
    if (auto* sub = std::get_if<MenuNode::Submenu>(&node.node)) {
      sub->children = normalize_menu(std::move(sub->children));
      if (sub->children.empty()) continue;
    } else if (is_separator(node)) {
      if (out.empty() || is_separator(out.back())) continue;
    }
    out.push_back(std::move(node));
  }
  if (!out.empty() && is_separator(out.back())) out.pop_back();
  return out;
}

std::vector<MenuItem> build_menu_items(const std::vector<MenuNode>& nodes) {
  std::vector<MenuItem> items;
  bool separator_wanted = false;
  for (const auto& node : nodes) {
    if (is_separator(node)) {
      separator_wanted = !items.empty();
      continue;
    }
    MenuItem item;
    std::visit(
        [&item]<class T>(const T& n) {
          if constexpr (std::is_same_v<T, MenuNode::Command> ||
                        std::is_same_v<T, MenuNode::Choice>) {
            item = item_of(MenuItem::Kind::command, n.title, n.tag);
            item.checked = n.checked;
            item.radio = std::is_same_v<T, MenuNode::Choice>;
          } else if constexpr (std::is_same_v<T, MenuNode::Submenu>) {
            item = item_of(MenuItem::Kind::submenu, n.title, -1, !n.children.empty());
            item.children = build_menu_items(n.children);
          } else if constexpr (std::is_same_v<T, MenuNode::Label>) {
            item = item_of(MenuItem::Kind::label, n.title, -1, false);
          }
        },
        node.node);
    if (separator_wanted) items.push_back(item_of(MenuItem::Kind::separator, "", -1, false));
    separator_wanted = false;
    items.push_back(std::move(item));
  }
  return items;
}

std::optional<MenuOutcome> menu_command_outcome(std::int64_t tag, message::MenuState& m) {
  using namespace menu_tags;
  if (!m.read_aloud) m.voice_only = false;
  const auto focus = [](const char* panel) {
    return MenuOutcome{{action({{"type", "focus_panel"}, {"panel", panel}})}, true, false};
  };
  const auto account = [](const char* what) {
    return MenuOutcome{{action({{"type", "account_action"}, {"action", what}})}, true, false};
  };
  switch (tag) {
    case kSettings:
      return focus("settings");
    case kLogin:
      return account("login");
    case kSwitchAccount:
      return account("switch_account");
    case kLogout:
      return account("logout");
    case kPlans:
      return focus("upgrade");
    case kPlugins:
      return focus("plugins");
    case kAuto:
    case kAfterConversation: {
      m.work_mode = tag == kAuto ? "auto" : "after_conversation";
      return MenuOutcome{
          {action({{"type", "work_mode_set"}, {"work_mode", m.work_mode}})}, false, false};
    }
    case kListen:
      m.listening = !m.listening;
      return MenuOutcome{{action({{"type", "voice_wanted_set"}, {"on", m.listening}})}, false,
                         false};
    case kReadAloud: {
      const bool was_on = m.read_aloud;
      MenuOutcome outcome{{action({{"type", "read_aloud_set"}, {"on", !was_on}})}, false, was_on};
      if (was_on && m.voice_only) {
        outcome.actions.push_back(action({{"type", "voice_only_set"}, {"enabled", false}}));
      }
      m.read_aloud = !was_on;
      if (was_on) {
        m.voice_only = false;
        m.reading = false;
      }
      return outcome;
    }
    case kStopReading:
      m.reading = false;
      return MenuOutcome{{action({{"type", "stop_reading"}})}, false, true};
    case kPause:
      m.acting = false;
      m.paused = true;
      return MenuOutcome{
          {action({{"type", "computer_action"}, {"action", "pause"}})}, false, false};
    case kResume:
      m.paused = false;
      return MenuOutcome{
          {action({{"type", "computer_action"}, {"action", "resume"}})}, false, false};
    case kCheckUpdates:
      return MenuOutcome{{action({{"type", "menu_update_action"}})}, true, false};
    case kVoiceOnly: {
      MenuOutcome outcome{{}, false, false};
      if (m.read_aloud) {
        outcome.actions.push_back(
            action({{"type", "voice_only_set"}, {"enabled", !m.voice_only}}));
        m.voice_only = !m.voice_only;
      } else {
        outcome.actions.push_back(action({{"type", "read_aloud_set"}, {"on", true}}));
        outcome.actions.push_back(action({{"type", "voice_only_set"}, {"enabled", true}}));
        m.read_aloud = true;
        m.voice_only = true;
      }
      return outcome;
    }
    default:
      return std::nullopt;
  }
}

bool menu_command_waits_for_state(std::int64_t tag) {
  using namespace menu_tags;
  return tag == kSettings || (tag >= kLogin && tag <= kListen) || tag == kReadAloud ||
         tag == kCheckUpdates || tag == kVoiceOnly;
}

std::vector<MenuItem> main_menu_items() {
  const auto standard = [](const char* title, const char* action, const char* key) {
    MenuItem item = item_of(MenuItem::Kind::command, title);
    item.key = key;
    item.action = action;
    return item;
  };
  MenuItem app = item_of(MenuItem::Kind::submenu, "Tavren");
  app.children.push_back(standard("隐藏Tavren", "hide:", "h"));
  MenuItem quit = item_of(MenuItem::Kind::command, "退出Tavren", menu_tags::kQuit);
  quit.key = "q";
  app.children.push_back(std::move(quit));
  MenuItem edit = item_of(MenuItem::Kind::submenu, "编辑");
  edit.children = {standard("撤销", "undo:", "z"),
                   standard("重做", "redo:", "Z"),
                   item_of(MenuItem::Kind::separator, "", -1, false),
                   standard("剪切", "cut:", "x"),
                   standard("拷贝", "copy:", "c"),
                   standard("粘贴", "paste:", "v"),
                   standard("全选", "selectAll:", "a")};
  return {std::move(app), std::move(edit)};
}

}  // namespace kesu::desktop_shell
