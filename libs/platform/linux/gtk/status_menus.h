// The GTK toolkit's status item and menus (status_menus.h): the item is a StatusNotifierItem
// with its menu exported over com.canonical.dbusmenu (linux/status_notifier.h), its picture read
// with GdkPixbuf; a left click with Control held counts as a right click. Menus pop up as GtkMenus
// at the pointer in a nested loop; the main menu's keys are accelerators of the chat windows.
//
// Main thread only (GLib's default main context).
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <vector>

#include "platform/status_menus.h"

namespace kesu::platform::gtk {

[[nodiscard]] std::unique_ptr<status_menus::StatusItem> create_gtk_status_item(
    const status_menus::StatusItemSpec& spec, status_menus::StatusItemHandlers handlers);

// Pops the menu up at the pointer and returns once it closed; false when it could not be shown.
bool pop_up_gtk_menu(const std::vector<status_menus::MenuItem>& items,
                     const status_menus::Chosen& chosen);

// The accelerators of the main menu's items with a key: a command's tag goes to `chosen`,
// "hide:" hides the window it was pressed in; other actions are left to the focused widget.
[[nodiscard]] GtkAccelGroup* main_menu_accelerators(const std::vector<status_menus::MenuItem>& menu,
                                                    const status_menus::Chosen& chosen);

}  // namespace kesu::platform::gtk
