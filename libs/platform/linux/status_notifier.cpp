#include "platform/linux/status_notifier.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

namespace kesu::platform::linux_backend {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewToolTip"/>
    <signal name="NewIcon"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})"/><arg type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
  </interface>
</node>)xml";

// The item's picture, drawn here so that it needs no icon theme: a disc in the orb's fallback
// colour with a lighter ring, anti-aliased, as ARGB32 in network byte order, one image per
// size a panel commonly asks for.
GVariant* icon_pixmap() {
  GVariantBuilder images;
  g_variant_builder_init(&images, G_VARIANT_TYPE("a(iiay)"));
  for (const int side : {16, 22, 32, 48}) {
    std::vector<guint8> argb;
    argb.reserve(static_cast<std::size_t>(side) * side * 4);
    const double centre = side / 2.0;
    const double radius = side / 2.0 - 0.5;
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        const double distance = std::hypot(x + 0.5 - centre, y + 0.5 - centre);
        const double coverage = std::clamp(radius - distance + 0.5, 0.0, 1.0);
        const bool ring = distance > radius - side / 8.0;
        const guint8 red = ring ? 0x9c : 0x40, green = ring ? 0xc4 : 0x61, blue = ring ? 0xe6 : 0x80;
        argb.push_back(static_cast<guint8>(std::lround(coverage * 255)));
        argb.push_back(red);
        argb.push_back(green);
        argb.push_back(blue);
      }
    }
    g_variant_builder_add(&images, "(ii@ay)", side, side,
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(),
                                                    1));
  }
  return g_variant_builder_end(&images);
}

GDBusNodeInfo* introspection() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

class Notifier final : public StatusNotifier {
 public:
  Notifier(GDBusConnection* bus, std::string id, Clicked clicked, StatusNotifierOptions options)
      : bus_(bus), id_(std::move(id)), clicked_(std::move(clicked)), options_(std::move(options)) {
    static std::atomic<int> serial{0};
    name_ =
        "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    static const GDBusInterfaceVTable item_vtable{
        &Notifier::item_call, &Notifier::item_property, nullptr, {}};
    static const GDBusInterfaceVTable menu_vtable{
        &Notifier::menu_call, &Notifier::menu_property, nullptr, {}};
    item_object_ = g_dbus_connection_register_object(
        bus_, kItemPath,
        g_dbus_node_info_lookup_interface(introspection(), "org.kde.StatusNotifierItem"),
        &item_vtable, this, nullptr, nullptr);
    menu_object_ = g_dbus_connection_register_object(
        bus_, kMenuPath,
        g_dbus_node_info_lookup_interface(introspection(), "com.canonical.dbusmenu"), &menu_vtable,
        this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                          nullptr, nullptr, nullptr);
  }
  ~Notifier() override {
    if (item_object_) g_dbus_connection_unregister_object(bus_, item_object_);
    if (menu_object_) g_dbus_connection_unregister_object(bus_, menu_object_);
    g_bus_unown_name(owner_);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }

  void update(std::string title, std::string tooltip, std::vector<MenuEntry> entries) override {
    title_ = std::move(title);
    tooltip_ = std::move(tooltip);
    entries_ = std::move(entries);
    ++revision_;
    emit(kItemPath, "org.kde.StatusNotifierItem", "NewTitle", nullptr);
    emit(kItemPath, "org.kde.StatusNotifierItem", "NewToolTip", nullptr);
    emit(kMenuPath, "com.canonical.dbusmenu", "LayoutUpdated", g_variant_new("(ui)", revision_, 0));
    if (!registered_) {
      registered_ = true;
      // No watcher: the call fails and nobody shows the item, which is no error of ours.
      g_dbus_connection_call(bus_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                             "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
                             g_variant_new("(s)", name_.c_str()), nullptr,
                             G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    }
  }
  std::string bus_name() const override { return name_; }
  void set_tooltip(std::string tooltip) override {
    tooltip_ = std::move(tooltip);
    emit(kItemPath, "org.kde.StatusNotifierItem", "NewToolTip", nullptr);
  }

 private:
  void emit(const char* path, const char* interface, const char* signal, GVariant* parameters) {
    g_dbus_connection_emit_signal(bus_, nullptr, path, interface, signal, parameters, nullptr);
  }

  const MenuEntry* find(std::int32_t id) const { return find_in(entries_, id); }
  static const MenuEntry* find_in(const std::vector<MenuEntry>& entries, std::int32_t id) {
    for (const MenuEntry& e : entries) {
      if (e.id == id) return &e;
      if (const MenuEntry* inner = find_in(e.children, id)) return inner;
    }
    return nullptr;
  }

  // The menu as the application has it now, when it says (a new revision only when it changed).
  bool refresh_menu() {
    if (!options_.menu_now) return false;
    auto now = options_.menu_now();
    if (!now || *now == entries_) return false;
    entries_ = std::move(*now);
    ++revision_;
    emit(kMenuPath, "com.canonical.dbusmenu", "LayoutUpdated", g_variant_new("(ui)", revision_, 0));
    return true;
  }

  static GVariant* entry_properties(const MenuEntry& e) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    if (e.is_separator) {
      g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
    } else {
      g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(e.label.c_str()));
      g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(e.enabled));
      if (!e.toggle_type.empty()) {
        g_variant_builder_add(&b, "{sv}", "toggle-type",
                              g_variant_new_string(e.toggle_type.c_str()));
        g_variant_builder_add(&b, "{sv}", "toggle-state", g_variant_new_int32(e.toggled ? 1 : 0));
      }
      if (!e.children.empty()) {
        g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
      }
    }
    g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
    return g_variant_builder_end(&b);
  }

  static GVariant* entry_layout(const MenuEntry& e) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    for (const MenuEntry& child : e.children) {
      g_variant_builder_add(&children, "v", entry_layout(child));
    }
    return g_variant_new("(i@a{sv}av)", e.id, entry_properties(e), &children);
  }

  GVariant* root_layout(bool with_children) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (with_children) {
      for (const MenuEntry& e : entries_) {
        g_variant_builder_add(&children, "v", entry_layout(e));
      }
    }
    return g_variant_new("(ia{sv}av)", 0, &props, &children);
  }

  static void item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
    // Clicks on the icon itself: the application's when it takes them, else the menu is the
    // whole item (ItemIsMenu). They run after the answer went out.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    const auto* self = static_cast<Notifier*>(data);
    const std::string_view m = method;
    gint32 x = 0, y = 0;
    if (m == "Activate" && self->options_.activate) {
      g_variant_get(parameters, "(ii)", &x, &y);
      auto activate = self->options_.activate;  // the click may take the item away
      activate(x, y);
    } else if ((m == "ContextMenu" || m == "SecondaryActivate") && self->options_.context_menu) {
      g_variant_get(parameters, "(ii)", &x, &y);
      auto context_menu = self->options_.context_menu;
      context_menu(x, y);
    }
  }

  static GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* name, GError** error, gpointer data) {
    const auto* self = static_cast<Notifier*>(data);
    const std::string_view n = name;
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string(self->id_.c_str());
    if (n == "Title") return g_variant_new_string(self->title_.c_str());
    if (n == "Status") return g_variant_new_string("Active");
    // No themed name unless the item names one: a theme without it would show a broken icon;
    // the item's own picture, or the drawn disc, goes instead.
    if (n == "IconName") return g_variant_new_string(self->options_.icon_name.c_str());
    if (n == "IconPixmap") {
      const auto& icon = self->options_.icon;
      if (!icon) return icon_pixmap();
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
      g_variant_builder_add(&b, "(ii@ay)", icon->width, icon->height,
                            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon->argb.data(),
                                                      icon->argb.size(), 1));
      return g_variant_builder_end(&b);
    }
    if (n == "ItemIsMenu") return g_variant_new_boolean(!self->options_.activate);
    if (n == "Menu") return g_variant_new_object_path(kMenuPath);
    if (n == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "",
                           g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           self->title_.c_str(), self->tooltip_.c_str());
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  static GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* name, GError** error, gpointer) {
    const std::string_view n = name;
    if (n == "Version") return g_variant_new_uint32(3);
    if (n == "TextDirection") return g_variant_new_string("ltr");
    if (n == "Status") return g_variant_new_string("normal");
    if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  static void unknown_id(GDBusMethodInvocation* invocation, std::int32_t id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "no menu item %d", id);
  }

  static void menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Notifier*>(data);
    const std::string_view m = method;
    if (m == "GetLayout") {
      gint32 parent = 0;
      gint32 depth = -1;
      g_variant_get(parameters, "(ii^a&s)", &parent, &depth, nullptr);
      if (parent == 0) self->refresh_menu();
      if (parent == 0) {
        g_dbus_method_invocation_return_value(
            invocation,
            g_variant_new("(u@(ia{sv}av))", self->revision_, self->root_layout(depth != 0)));
      } else if (const MenuEntry* e = self->find(parent)) {
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(u@(ia{sv}av))", self->revision_, entry_layout(*e)));
      } else {
        unknown_id(invocation, parent);
      }
    } else if (m == "GetGroupProperties") {
      GVariantIter* ids = nullptr;
      g_variant_get(parameters, "(aias)", &ids, nullptr);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      gint32 id = 0;
      while (g_variant_iter_next(ids, "i", &id)) {
        if (const MenuEntry* e = self->find(id)) {
          g_variant_builder_add(&b, "(i@a{sv})", id, entry_properties(*e));
        }
      }
      g_variant_iter_free(ids);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &b));
    } else if (m == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(parameters, "(i&s)", &id, &name);
      const MenuEntry* e = self->find(id);
      GVariant* value = nullptr;
      if (e) {
        GVariant* properties = g_variant_ref_sink(entry_properties(*e));
        value = g_variant_lookup_value(properties, name, nullptr);
        g_variant_unref(properties);
      }
      if (value) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        g_variant_unref(value);
      } else {
        unknown_id(invocation, id);
      }
    } else if (m == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
      const MenuEntry* e = self->find(id);
      if (!e && id != 0) return unknown_id(invocation, id);
      g_dbus_method_invocation_return_value(invocation, nullptr);
      self->event(id, event);
    } else if (m == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(parameters, "(a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      std::vector<std::pair<std::int32_t, std::string>> chosen;
      gint32 id = 0;
      const gchar* event = nullptr;
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
        if (self->find(id) || id == 0) {
          chosen.emplace_back(id, event);
        } else {
          g_variant_builder_add(&errors, "i", id);
        }
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
      for (const auto& [i, e] : chosen) self->event(i, e);
    } else if (m == "AboutToShow") {
      gint32 id = 0;
      g_variant_get(parameters, "(i)", &id);
      const bool changed = id == 0 && self->refresh_menu();
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", changed));
    } else if (m == "AboutToShowGroup") {
      g_dbus_method_invocation_return_value(
          invocation,
          g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                        g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                            "no method %s", method);
    }
  }

  // After the answer went out: the click may take the item away with this object.
  void event(std::int32_t id, std::string_view event) {
    if (event != "clicked") return;
    const MenuEntry* e = find(id);
    if (!e || e->is_separator || !e->enabled || !e->children.empty()) return;
    clicked_(id);
  }

  GDBusConnection* bus_;
  std::string id_;
  Clicked clicked_;
  StatusNotifierOptions options_;
  std::string name_;
  std::string title_, tooltip_;
  std::vector<MenuEntry> entries_;
  std::uint32_t revision_ = 0;
  bool registered_ = false;
  guint item_object_ = 0, menu_object_ = 0, owner_ = 0;
};

}  // namespace

std::unique_ptr<StatusNotifier> StatusNotifier::open(std::string id, Clicked clicked) {
  return open(std::move(id), std::move(clicked), {});
}

std::unique_ptr<StatusNotifier> StatusNotifier::open(std::string id, Clicked clicked,
                                                     StatusNotifierOptions options) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  g_clear_error(&error);
  if (!bus) return nullptr;
  return std::make_unique<Notifier>(bus, std::move(id), std::move(clicked), std::move(options));
}

}  // namespace kesu::platform::linux_backend
