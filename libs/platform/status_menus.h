// The desktop shell's status item and its menus: an item in the desktop's notification area
// (its image or title, its tooltip, left and right clicks), menus of tagged commands popped up
// at the pointer, and the main menu's key equivalents. Part of the shell's toolkit
// (shell_toolkit.h): GTK 3 with a StatusNotifierItem on the session bus (linux/gtk/), or the
// stand-in's effect lines (sim/shell_toolkit.h).
//
//   auto item = toolkit.create_status_item(
//       {.pictures = {}, .icon_name = "sparkles", .title = "Tavren", .tooltip = "Tavren · 尚未连接"},
//       {.clicked = [](StatusClick c) { c.secondary || c.control ? menu() : chat(); },
//        .menu_wanted = [] { return current_menu(); },
//        .chosen = [](std::int64_t tag) { run(tag); }});
//   if (item) item->set_tooltip("Tavren · 已连接");
//   toolkit.pop_up_menu({{.kind = MenuItem::Kind::command, .title = "退出Tavren", .tag = 6}},
//                       [](std::int64_t tag) { run(tag); });
//
// Main thread only. Every text passes through ns_string. A toolkit without the facility makes no
// item and pops nothing up (the defaults below): not an error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kesu::platform::status_menus {

struct MenuItem {
  enum class Kind : std::uint8_t { command, submenu, label, separator };
  Kind kind = Kind::command;
  std::string title;
  std::int64_t tag = -1;  // a command's; what `chosen` receives
  bool checked = false;
  bool radio = false;  // a checked command drawn as one of a group of choices
  bool enabled = true;
  std::vector<MenuItem> children;  // a submenu's
  // Main menu only: the key equivalent ("q"; an upper-case letter means with Shift) taken with
  // the Control key, and a standard action ("hide:", "undo:", "copy:", ...) in place of a tag.
  std::string key;
  std::string action;
};

// The chosen command's tag.
using Chosen = std::function<void(std::int64_t tag)>;

// A click on the status item: the secondary button, or the primary one with Control held.
struct StatusClick {
  bool secondary = false;
  bool control = false;
};

struct StatusItemSpec {
  // Picture files (PNG or ICNS) to try in order: the first that loads is shown 18 × 18
  // (`template_image`: drawn in the panel's colour).
  struct Picture {
    std::filesystem::path path;
    bool template_image = false;
  };
  std::vector<Picture> pictures;
  // A themed icon's name, used without a picture; neither: the title is shown.
  std::string icon_name;
  std::string title;
  std::string tooltip;
};

struct StatusItemHandlers {
  std::function<void(StatusClick)> clicked;
  // The menu a host that shows the item's exported menu itself asks for (rebuilt each time it is
  // about to show); none: the last one stays.
  std::function<std::optional<std::vector<MenuItem>>()> menu_wanted;
  Chosen chosen;  // an item of the exported menu
};

class StatusItem {
 public:
  virtual ~StatusItem() = default;  // takes the item away
  virtual void set_tooltip(const std::string& tooltip) = 0;
};

class StatusMenus {
 public:
  virtual ~StatusMenus() = default;
  // None when the system has no place for it.
  [[nodiscard]] virtual std::unique_ptr<StatusItem> create_status_item(
      const StatusItemSpec& spec, StatusItemHandlers handlers) {
    (void)spec;
    (void)handlers;
    return nullptr;
  }
  // Pops the menu up at the pointer and returns once it has closed (posted work runs
  // meanwhile); a command chosen in it reaches `chosen` at once. False when nothing was shown.
  virtual bool pop_up_menu(const std::vector<MenuItem>& items, const Chosen& chosen) {
    (void)items;
    (void)chosen;
    return false;
  }
  // The main menu: submenus of items with key equivalents, which act while one of the chat
  // windows has the focus; a command's key reaches `chosen`, "hide:" hides that window, other
  // standard actions are left to the focused view. False when nothing was installed.
  virtual bool install_main_menu(const std::vector<MenuItem>& menu, const Chosen& chosen) {
    (void)menu;
    (void)chosen;
    return false;
  }
};

}  // namespace kesu::platform::status_menus
