// The menu-bar item: the stand-in's log when the process runs with it; otherwise Linux has no
// item yet and the calls change nothing.
#include "platform/status_item.h"

#include <mutex>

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

}  // namespace

void show(const Shown& item) {
  if (!main_queue::on_main_thread()) return;
  sim::Sim* stand_in = sim::active();
  if (!stand_in) return;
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
  stand_in->application().show_status_item(shown);
}

void remove() {
  if (!main_queue::on_main_thread()) return;
  std::lock_guard lock(item_mutex());
  if (sim::Sim* stand_in = sim::active()) stand_in->application().remove_status_item();
}

}  // namespace kesu::platform::status_item
