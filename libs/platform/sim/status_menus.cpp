// The stand-in's status item, pop-up menus and main menu: effect lines, and the scripted clicks,
// choices and keys that drive them (sim/shell_toolkit.h).
#include <algorithm>
#include <cctype>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/ns_string.h"
#include "platform/sim/shell_toolkit.h"

namespace kesu::platform::sim {
namespace {

using Json = nlohmann::json;
using status_menus::MenuItem;
using status_menus::StatusItemSpec;

Json item_json(const MenuItem& item, bool main_menu) {
  if (item.kind == MenuItem::Kind::separator) return Json{{"separator", true}};
  Json children = Json::array();
  for (const auto& child : item.children) children.push_back(item_json(child, main_menu));
  Json out{{"title", ns_string(item.title)},
           {"tag", item.kind == MenuItem::Kind::command && item.action.empty() ? Json(item.tag)
                                                                               : Json(nullptr)},
           {"checked", item.checked},
           {"enabled", item.enabled},
           {"children", children}};
  if (main_menu) {
    out["key"] = item.key;
    out["action"] = item.action;
  }
  return out;
}

Json items_json(const std::vector<MenuItem>& items, bool main_menu) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item_json(item, main_menu));
  return out;
}

const MenuItem* find_command(const std::vector<MenuItem>& items, std::int64_t tag) {
  for (const auto& item : items) {
    if (item.kind == MenuItem::Kind::command && item.action.empty() && item.tag == tag &&
        item.enabled) {
      return &item;
    }
    if (item.kind == MenuItem::Kind::submenu && item.enabled) {
      if (const MenuItem* found = find_command(item.children, tag)) return found;
    }
  }
  return nullptr;
}

const MenuItem* find_key(const std::vector<MenuItem>& items, const std::string& key) {
  for (const auto& item : items) {
    if (item.kind == MenuItem::Kind::command && item.key == key) return &item;
    if (const MenuItem* found = find_key(item.children, key)) return found;
  }
  return nullptr;
}

class SimStatusItem final : public status_menus::StatusItem {
 public:
  explicit SimStatusItem(ShellToolkit& toolkit) : toolkit_(toolkit) {}
  ~SimStatusItem() override { toolkit_.status_item_removed(); }
  void set_tooltip(const std::string& tooltip) override {
    toolkit_.emit(Json{{"effect", "status_tooltip"}, {"tooltip", ns_string(tooltip)}}.dump());
  }

 private:
  ShellToolkit& toolkit_;
};

}  // namespace

std::unique_ptr<status_menus::StatusItem> ShellToolkit::create_status_item(
    const status_menus::StatusItemSpec& spec, status_menus::StatusItemHandlers handlers) {
  // A picture "loads" when it is a regular file.
  const StatusItemSpec::Picture* shown = nullptr;
  for (const auto& picture : spec.pictures) {
    std::error_code error;
    if (std::filesystem::is_regular_file(picture.path, error)) {
      shown = &picture;
      break;
    }
  }
  emit(Json{{"effect", "status_item"},
            {"image", shown ? Json(shown->path.string()) : Json(nullptr)},
            {"template", shown && shown->template_image},
            {"icon", spec.icon_name},
            {"title", ns_string(spec.title)},
            {"tooltip", ns_string(spec.tooltip)}}
           .dump());
  status_handlers_ = std::move(handlers);
  return std::make_unique<SimStatusItem>(*this);
}

void ShellToolkit::status_item_removed() {
  status_handlers_.reset();
  emit(Json{{"effect", "status_item_removed"}}.dump());
}

bool ShellToolkit::pop_up_menu(const std::vector<MenuItem>& items,
                               const status_menus::Chosen& chosen) {
  emit(Json{{"effect", "menu"}, {"items", items_json(items, false)}}.dump());
  last_menu_ = items;
  last_chosen_ = chosen;
  if (!menu_choices_.empty()) {
    const std::int64_t tag = menu_choices_.front();
    menu_choices_.erase(menu_choices_.begin());
    (void)choose_menu_item(tag);
  }
  return true;
}

bool ShellToolkit::install_main_menu(const std::vector<MenuItem>& menu,
                                     const status_menus::Chosen& chosen) {
  emit(Json{{"effect", "main_menu"}, {"items", items_json(menu, true)}}.dump());
  main_menu_ = menu;
  main_chosen_ = chosen;
  return true;
}

bool ShellToolkit::status_click(status_menus::StatusClick click) {
  if (!status_handlers_ || !status_handlers_->clicked) return false;
  auto clicked = status_handlers_->clicked;  // the handler may take the item away
  clicked(click);
  return true;
}

bool ShellToolkit::choose_menu_item(std::int64_t tag) {
  if (!last_chosen_ || !find_command(last_menu_, tag)) return false;
  auto chosen = last_chosen_;
  chosen(tag);
  return true;
}

bool ShellToolkit::press_menu_key(const std::string& key) {
  const MenuItem* item = find_key(main_menu_, key);
  if (!item) return false;
  if (item->action.empty()) {
    if (!main_chosen_) return false;
    auto chosen = main_chosen_;
    chosen(item->tag);
    return true;
  }
  if (item->action == "hide:") {
    for (int id : chat_windows_) {
      if (auto* window = enrolled(id); window && window->visible()) window->order_out();
    }
    return true;
  }
  return false;  // the focused view's own
}

std::optional<std::string> ShellToolkit::exported_menu() {
  if (!status_handlers_ || !status_handlers_->menu_wanted) return std::nullopt;
  auto menu = status_handlers_->menu_wanted();
  if (!menu) return std::nullopt;
  last_menu_ = *menu;
  last_chosen_ = status_handlers_->chosen;
  return items_json(*menu, false).dump();
}

}  // namespace kesu::platform::sim
