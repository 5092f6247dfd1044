// One item in the desktop's notification area as a StatusNotifierItem (org.kde.StatusNotifierItem)
// with its menu exported over com.canonical.dbusmenu, on the session bus through GIO's D-Bus:
// the freedesktop counterpart of a menu-bar item. Each update gives a new title, tooltip and menu
// (a new layout revision); destroying the object takes the item off the bus. Without a
// StatusNotifierWatcher on the bus the item is exported but nobody shows it: no error.
//
//   auto item = StatusNotifier::open("vaxo-launcher", [](std::int32_t id) { chosen(id); });
//   if (item) item->update("Tavren", "Tavren设备已停止",
//                         {{1, "检查更新", true}, MenuEntry::separator(100), {6, "退出", true}});
//
// Main thread only: its D-Bus objects answer on the thread-default main context of the thread
// that opened it (GLib's default context on the main thread), while a loop iterates it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kesu::platform::linux_backend {

struct MenuEntry {
  std::int32_t id = 0;  // the dbusmenu item id, above 0 (0 is the menu itself), unique
  std::string label;
  bool enabled = true;
  bool is_separator = false;
  static MenuEntry separator(std::int32_t id) { return {id, {}, false, true}; }
  // A submenu's entries (ids unique across the whole menu).
  std::vector<MenuEntry> children = {};
  // "checkmark" or "radio" for an item with a check mark, shown when `toggled`; "" for none.
  std::string toggle_type = {};
  bool toggled = false;
  bool operator==(const MenuEntry&) const = default;
};

// What an item that is more than its menu adds: clicks on the icon itself, a menu rebuilt when a
// host is about to show it, an icon.
struct StatusNotifierOptions {
  // A primary click (Activate) and a secondary one (ContextMenu, SecondaryActivate), with the
  // pointer's position as the host gives it. Without `activate` the menu is the whole item.
  std::function<void(std::int32_t x, std::int32_t y)> activate;
  std::function<void(std::int32_t x, std::int32_t y)> context_menu;
  // The menu as it is now, asked before a host shows it (and before its layout is first read);
  // none keeps the entries there are.
  std::function<std::optional<std::vector<MenuEntry>>()> menu_now;
  std::string icon_name;
  // ARGB32 in network byte order, width × height × 4 bytes.
  struct Pixmap {
    std::int32_t width = 0, height = 0;
    std::vector<std::uint8_t> argb;
  };
  std::optional<Pixmap> icon;
};

class StatusNotifier {
 public:
  // Called on the opening thread with the id of an enabled item the user clicked.
  using Clicked = std::function<void(std::int32_t id)>;

  // None without a session bus.
  [[nodiscard]] static std::unique_ptr<StatusNotifier> open(std::string id, Clicked clicked);
  [[nodiscard]] static std::unique_ptr<StatusNotifier> open(std::string id, Clicked clicked,
                                                            StatusNotifierOptions options);
  virtual ~StatusNotifier() = default;
  // Registers the item with the watcher on the first update.
  virtual void update(std::string title, std::string tooltip, std::vector<MenuEntry> entries) = 0;
  // A new tooltip alone.
  virtual void set_tooltip(std::string tooltip) = 0;
  // The item's bus name and object path, as the watcher is told.
  [[nodiscard]] virtual std::string bus_name() const = 0;
};

}  // namespace kesu::platform::linux_backend
