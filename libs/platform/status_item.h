// The process's one item in the system's menu bar: a title, a tooltip and a menu of tagged
// items and separators. The platform keeps the one item (created by the first show, replaced by
// every later one) behind its own lock; a chosen item reaches the application delegate
// (app_delegate.h) as a menu action carrying its tag.
//
//   using namespace kesu::platform;
//   status_item::show({.title = "Tavren", .tooltip = "Tavren设备已停止", .menu_title = "Tavren",
//                      .entries = {status_item::Item{1, "检查更新", true},
//                                  status_item::Separator{},
//                                  status_item::Item{6, "退出Tavren", false}}});
//   status_item::remove();   // nothing when no item is shown
//
// Main thread only (main_queue.h): called from any other thread it does nothing. Every text
// passes through ns_string. The stand-in (platform/sim) appends each call to its scenario's
// `status_log` as one JSON line with its keys sorted: a removal as {"removed":true} (also when
// no item was shown), a show as
//   {"items":[{"enabled":true,"tag":1,"title":"检查更新"},{"separator":true},...],
//    "menu":"Tavren","title":"Tavren","tooltip":"Tavren设备已停止"}
// Without the stand-in the item is a StatusNotifierItem on the session bus with its menu exported
// over com.canonical.dbusmenu (linux/status_notifier.h): item ids are the tags, a click on an
// enabled item is the menu action; no session bus or no watcher on it: nobody sees the item.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kesu::platform::status_item {

struct Item {
  std::int64_t tag = 0;
  std::string title;
  bool enabled = true;
};
struct Separator {};
using Entry = std::variant<Item, Separator>;

struct Shown {
  std::string title;    // the item's button title in the menu bar
  std::string tooltip;  // shown when the pointer rests on it
  std::string menu_title;
  std::vector<Entry> entries;  // the menu, top to bottom
};

// Creates the item when there is none, then gives it the title, the tooltip and a new menu
// (replacing the previous one).
void show(const Shown& item);
// Takes the item off the menu bar and forgets it; nothing when there is none.
void remove();

}  // namespace kesu::platform::status_item
