// The menu-bar item: the stand-in's log when the process runs with it; otherwise a
// StatusNotifierItem with its dbusmenu on the session bus (linux/status_notifier.h), whose
// clicked items reach the delegate as menu actions with their tags.
#include "platform/status_item.h"

#include <mutex>

#include "platform/linux/application_events.h"
#include "platform/linux/status_notifier.h"
#include "platform/main_queue.h"
#include "platform/ns_string.h"
#include "platform/sim/application.h"
#include "platform/sim/sim.h"

namespace kesu::platform::status_item {
namespace {

// The lock of the process's one item, held for the whole of a show or a removal. The item
// itself is the backend's: the stand-in's log, nothing yet on Linux.
std::mutex& item_mutex() {
  static auto* m = new std::mutex;  // never destroyed: the main thread may still use it at exit
  return *m;
}

// Guarded by item_mutex(): the item on the session bus, none until shown.
std::unique_ptr<linux_backend::StatusNotifier>& notifier() {
  static auto* n = new std::unique_ptr<linux_backend::StatusNotifier>;
  return *n;
}

// Separators need ids of their own in the exported menu; tags are small, so these stay apart.
constexpr std::int32_t kSeparatorIds = 1'000'000;

void show_on_bus(const Shown& shown) {
  std::vector<linux_backend::MenuEntry> entries;
  for (std::size_t i = 0; i < shown.entries.size(); ++i) {
    if (const auto* item = std::get_if<Item>(&shown.entries[i])) {
      entries.push_back({static_cast<std::int32_t>(item->tag), item->title, item->enabled});
    } else {
      entries.push_back(
          linux_backend::MenuEntry::separator(kSeparatorIds + static_cast<std::int32_t>(i)));
    }
  }
  auto& item = notifier();
  if (!item) {
    item = linux_backend::StatusNotifier::open(
        shown.menu_title, [](std::int32_t id) { application::post_menu_action(id); });
    if (!item) return;  // no session bus: nothing to show the item on
  }
  item->update(shown.title, shown.tooltip, std::move(entries));
}

}  // namespace

void show(const Shown& item) {
  if (!main_queue::on_main_thread()) return;
  sim::Sim* stand_in = sim::active();
  Shown shown{ns_string(item.title), ns_string(item.tooltip), ns_string(item.menu_title), {}};
  shown.entries.reserve(item.entries.size());
  for (const Entry& entry : item.entries) {
    if (const auto* i = std::get_if<Item>(&entry)) {
      shown.entries.emplace_back(Item{i->tag, ns_string(i->title), i->enabled});
    } else {
      shown.entries.emplace_back(Separator{});
    }
  }
  std::lock_guard lock(item_mutex());
  if (stand_in) {
    stand_in->application().show_status_item(shown);
  } else {
    show_on_bus(shown);
  }
}

void remove() {
  if (!main_queue::on_main_thread()) return;
  std::lock_guard lock(item_mutex());
  if (sim::Sim* stand_in = sim::active()) {
    stand_in->application().remove_status_item();
  } else {
    notifier().reset();
  }
}

}  // namespace kesu::platform::status_item
