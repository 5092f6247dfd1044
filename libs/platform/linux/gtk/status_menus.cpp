#include "platform/linux/gtk/status_menus.h"

#include <map>
#include <utility>

#include "platform/linux/status_notifier.h"
#include "platform/ns_string.h"

namespace kesu::platform::gtk {
namespace {

using linux_backend::MenuEntry;
using linux_backend::StatusNotifierOptions;
using status_menus::MenuItem;

// Ids of the exported menu: a command's is its tag plus one (ids start above 0), everything else
// counts on from here.
constexpr std::int32_t kOtherIds = 1'000'000;

struct Exported {
  std::vector<MenuEntry> entries;
  std::map<std::int32_t, std::int64_t> tags;  // by id
};

void export_items(const std::vector<MenuItem>& items, std::vector<MenuEntry>& out,
                  Exported& exported, std::int32_t& next_id) {
  for (const MenuItem& item : items) {
    MenuEntry entry;
    const bool tagged = item.kind == MenuItem::Kind::command && item.tag >= 0 &&
                        item.tag < kOtherIds - 1;
    entry.id = tagged ? static_cast<std::int32_t>(item.tag) + 1 : next_id++;
    if (tagged) exported.tags[entry.id] = item.tag;
    if (item.kind == MenuItem::Kind::separator) {
      entry.is_separator = true;
      entry.enabled = false;
    } else {
      entry.label = ns_string(item.title);
      entry.enabled = item.enabled;
      if (item.checked) {
        entry.toggle_type = item.radio ? "radio" : "checkmark";
        entry.toggled = true;
      }
      export_items(item.children, entry.children, exported, next_id);
    }
    out.push_back(std::move(entry));
  }
}

Exported exported_menu(const std::vector<MenuItem>& items) {
  Exported exported;
  std::int32_t next_id = kOtherIds;
  export_items(items, exported.entries, exported, next_id);
  return exported;
}

// The picture scaled to 18 × 18 as ARGB32 in network byte order; none when it does not load.
std::optional<StatusNotifierOptions::Pixmap> load_pixmap(const std::filesystem::path& path) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_size(path.c_str(), 18, 18, &error);
  g_clear_error(&error);
  if (!pixbuf) return std::nullopt;
  StatusNotifierOptions::Pixmap pixmap;
  pixmap.width = gdk_pixbuf_get_width(pixbuf);
  pixmap.height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) == 8 && channels >= 3) {
    for (int y = 0; y < pixmap.height; ++y) {
      for (int x = 0; x < pixmap.width; ++x) {
        const guchar* p = pixels + y * stride + x * channels;
        pixmap.argb.insert(pixmap.argb.end(),
                           {static_cast<std::uint8_t>(alpha ? p[3] : 255), p[0], p[1], p[2]});
      }
    }
  }
  g_object_unref(pixbuf);
  if (pixmap.argb.empty()) return std::nullopt;
  return pixmap;
}

bool control_held() {
  GdkDisplay* display = gdk_display_get_default();
  GdkKeymap* keymap = display ? gdk_keymap_get_for_display(display) : nullptr;
  return keymap && (gdk_keymap_get_modifier_state(keymap) & GDK_CONTROL_MASK) != 0;
}

class GtkStatusItem final : public status_menus::StatusItem {
 public:
  GtkStatusItem(const status_menus::StatusItemSpec& spec, status_menus::StatusItemHandlers handlers)
      : handlers_(std::make_shared<status_menus::StatusItemHandlers>(std::move(handlers))),
        tags_(std::make_shared<std::map<std::int32_t, std::int64_t>>()) {
    StatusNotifierOptions options;
    for (const auto& picture : spec.pictures) {
      if ((options.icon = load_pixmap(picture.path))) break;
    }
    if (!options.icon) options.icon_name = spec.icon_name;
    // The handlers outlive a click that takes the item away.
    options.activate = [handlers = handlers_](std::int32_t, std::int32_t) {
      if (handlers->clicked) handlers->clicked({.secondary = false, .control = control_held()});
    };
    options.context_menu = [handlers = handlers_](std::int32_t, std::int32_t) {
      if (handlers->clicked) handlers->clicked({.secondary = true, .control = false});
    };
    options.menu_now = [handlers = handlers_,
                        tags = tags_]() -> std::optional<std::vector<MenuEntry>> {
      if (!handlers->menu_wanted) return std::nullopt;
      auto items = handlers->menu_wanted();
      if (!items) return std::nullopt;
      Exported exported = exported_menu(*items);
      *tags = std::move(exported.tags);
      return std::move(exported.entries);
    };
    notifier_ = linux_backend::StatusNotifier::open(
        "kesu-desktop-shell",
        [handlers = handlers_, tags = tags_](std::int32_t id) {
          const auto tag = tags->find(id);
          if (tag != tags->end() && handlers->chosen) handlers->chosen(tag->second);
        },
        std::move(options));
    if (notifier_) notifier_->update(ns_string(spec.title), ns_string(spec.tooltip), {});
  }
  [[nodiscard]] bool on_bus() const { return notifier_ != nullptr; }
  void set_tooltip(const std::string& tooltip) override {
    if (notifier_) notifier_->set_tooltip(ns_string(tooltip));
  }

 private:
  std::shared_ptr<status_menus::StatusItemHandlers> handlers_;
  std::shared_ptr<std::map<std::int32_t, std::int64_t>> tags_;
  std::unique_ptr<linux_backend::StatusNotifier> notifier_;
};

// A pop-up's choice, kept until its loop ended.
struct PopUp {
  const status_menus::Chosen* chosen;
  std::vector<std::int64_t> tags;  // by index, as the items' data
  bool done = false;
};

void on_activate(GtkMenuItem* item, gpointer data) {
  auto* popup = static_cast<PopUp*>(data);
  const auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(item), "kesu-tag-index"));
  if (index < popup->tags.size() && *popup->chosen) (*popup->chosen)(popup->tags[index]);
}

void on_deactivate(GtkMenuShell*, gpointer data) {
  static_cast<PopUp*>(data)->done = true;
}

GtkWidget* build_menu(const std::vector<MenuItem>& items, PopUp& popup) {
  GtkWidget* menu = gtk_menu_new();
  for (const MenuItem& item : items) {
    GtkWidget* widget = nullptr;
    const std::string title = ns_string(item.title);
    switch (item.kind) {
      case MenuItem::Kind::separator:
        widget = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::label:
        widget = gtk_menu_item_new_with_label(title.c_str());
        gtk_widget_set_sensitive(widget, FALSE);
        break;
      case MenuItem::Kind::submenu:
        widget = gtk_menu_item_new_with_label(title.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(item.children, popup));
        gtk_widget_set_sensitive(widget, item.enabled);
        break;
      case MenuItem::Kind::command:
        if (item.checked) {
          widget = gtk_check_menu_item_new_with_label(title.c_str());
          gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(widget), item.radio);
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), TRUE);
        } else {
          widget = gtk_menu_item_new_with_label(title.c_str());
        }
        g_object_set_data(G_OBJECT(widget), "kesu-tag-index", GSIZE_TO_POINTER(popup.tags.size()));
        popup.tags.push_back(item.tag);
        g_signal_connect(widget, "activate", G_CALLBACK(on_activate), &popup);
        gtk_widget_set_sensitive(widget, item.enabled);
        break;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  return menu;
}

struct Accelerator {
  std::int64_t tag;
  bool hide;
  status_menus::Chosen chosen;
};

gboolean on_accelerator(GtkAccelGroup*, GObject* acceleratable, guint, GdkModifierType,
                        gpointer data) {
  const auto* accelerator = static_cast<Accelerator*>(data);
  if (accelerator->hide) {
    if (GTK_IS_WIDGET(acceleratable)) gtk_widget_hide(GTK_WIDGET(acceleratable));
  } else if (accelerator->chosen) {
    auto chosen = accelerator->chosen;  // the command may take the window away
    chosen(accelerator->tag);
  }
  return TRUE;
}

void add_accelerators(GtkAccelGroup* group, const std::vector<MenuItem>& items,
                      const status_menus::Chosen& chosen) {
  for (const MenuItem& item : items) {
    add_accelerators(group, item.children, chosen);
    if (item.kind != MenuItem::Kind::command || item.key.size() != 1) continue;
    const bool hide = item.action == "hide:";
    if (!item.action.empty() && !hide) continue;  // the focused web view's own keys
    const char key = item.key.front();
    const bool shift = key >= 'A' && key <= 'Z';
    const guint keyval = gdk_unicode_to_keyval(static_cast<guint32>(shift ? key - 'A' + 'a' : key));
    auto* accelerator = new Accelerator{item.tag, hide, chosen};
    GClosure* closure = g_cclosure_new(
        G_CALLBACK(on_accelerator), accelerator,
        [](gpointer data, GClosure*) { delete static_cast<Accelerator*>(data); });
    gtk_accel_group_connect(
        group, keyval,
        static_cast<GdkModifierType>(GDK_CONTROL_MASK | (shift ? GDK_SHIFT_MASK : 0)),
        GTK_ACCEL_VISIBLE, closure);
  }
}

}  // namespace

std::unique_ptr<status_menus::StatusItem> create_gtk_status_item(
    const status_menus::StatusItemSpec& spec, status_menus::StatusItemHandlers handlers) {
  auto item = std::make_unique<GtkStatusItem>(spec, std::move(handlers));
  if (!item->on_bus()) return nullptr;  // no session bus: nowhere to show it
  return item;
}

bool pop_up_gtk_menu(const std::vector<MenuItem>& items, const status_menus::Chosen& chosen) {
  PopUp popup{&chosen, {}, false};
  GtkWidget* menu = build_menu(items, popup);
  g_object_ref_sink(menu);
  g_signal_connect(menu, "deactivate", G_CALLBACK(on_deactivate), &popup);
  // A click on the status item comes over D-Bus, not as an event of ours: the pop-up is
  // triggered by a button press made up at the pointer, on the root window.
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  GdkWindow* root = gdk_get_default_root_window();
  GdkEvent* trigger = gtk_get_current_event();
  if (!trigger && pointer && root) {
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    trigger = gdk_event_new(GDK_BUTTON_PRESS);
    trigger->button.window = GDK_WINDOW(g_object_ref(root));
    trigger->button.send_event = TRUE;
    trigger->button.time = GDK_CURRENT_TIME;
    trigger->button.x = trigger->button.x_root = x;
    trigger->button.y = trigger->button.y_root = y;
    trigger->button.button = GDK_BUTTON_SECONDARY;
    gdk_event_set_device(trigger, pointer);
  }
  gtk_menu_popup_at_pointer(GTK_MENU(menu), trigger);
  if (trigger) gdk_event_free(trigger);
  const bool shown = gtk_widget_get_visible(menu);
  // The menu runs in this loop; a chosen item's activation comes with its deactivation.
  while (shown && !popup.done) g_main_context_iteration(nullptr, TRUE);
  g_signal_handlers_disconnect_by_data(menu, &popup);
  gtk_widget_destroy(menu);
  g_object_unref(menu);
  return shown;
}

GtkAccelGroup* main_menu_accelerators(const std::vector<MenuItem>& menu,
                                      const status_menus::Chosen& chosen) {
  GtkAccelGroup* group = gtk_accel_group_new();
  add_accelerators(group, menu, chosen);
  return group;
}

}  // namespace kesu::platform::gtk
