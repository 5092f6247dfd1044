#include "launcher/app/app_delegate.h"

#include <atomic>
#include <mutex>

namespace kesu::launcher {
namespace {

// Written once, under the once flag; read without a lock once `installed` is set.
struct Handlers {
  std::once_flag once;
  std::atomic<bool> installed{false};
  ReopenHandler reopen;
  MenuHandler menu;
};

Handlers& handlers() {
  static auto* h = new Handlers;  // never destroyed: events may come until the process ends
  return *h;
}

}  // namespace

bool VaxoLauncherAppDelegate::should_handle_reopen(bool /*has_visible_windows*/) {
  Handlers& h = handlers();
  if (h.installed.load(std::memory_order_acquire) && h.reopen) h.reopen();
  return true;
}

void VaxoLauncherAppDelegate::menu_action(std::optional<std::int64_t> sender_tag) {
  if (!sender_tag || *sender_tag < 1 || *sender_tag > 6) return;
  Handlers& h = handlers();
  if (h.installed.load(std::memory_order_acquire) && h.menu) h.menu(*sender_tag);
}

void install_app_delegate(ReopenHandler reopen, MenuHandler menu) {
  Handlers& h = handlers();
  std::call_once(h.once, [&] {
    h.reopen = std::move(reopen);
    h.menu = std::move(menu);
    h.installed.store(true, std::memory_order_release);
  });
  static VaxoLauncherAppDelegate delegate;
  platform::application::set_activation_policy_accessory();
  platform::application::set_delegate(&delegate);
}

}  // namespace kesu::launcher
