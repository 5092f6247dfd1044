#include "platform/linux/x11_accessibility.h"

#include <X11/Xatom.h>
#include <atspi/atspi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "platform/linux/x11_connection.h"

namespace kesu::platform::x11 {
namespace ax = accessibility;
namespace {

// The AXError a failed or timed-out call answers (kAXErrorCannotComplete).
constexpr std::int32_t kCannotComplete = -25204;

// AT-SPI keeps process-wide state and is not thread-safe: every call holds this lock. Its
// connection's signals are dispatched on a main context of our own after each use, so that they
// do not pile up unread.
struct Atspi {
  std::mutex mutex;
  GMainContext* context = nullptr;
  bool started = false;
  bool available = false;
  std::chrono::steady_clock::time_point checked{};
  std::map<std::int32_t, AtspiAccessible*> applications;  // by process, each one reference

  static Atspi& instance() {
    static auto* a = new Atspi;  // never destroyed: other threads may still ask at exit
    return *a;
  }
  void drain() {
    if (context) {
      while (g_main_context_iteration(context, FALSE)) {
      }
    }
  }
};

template <class T>
struct Unref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using Ref = std::unique_ptr<T, Unref<T>>;

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, GFree>;

// Drops a GError, telling whether there was one.
bool failed(GError*& error) {
  if (!error) return false;
  g_clear_error(&error);
  return true;
}

bool has_root_bus_property() {
  Display* d = connection();
  if (!d) return false;
  const Atom atom = XInternAtom(d, "AT_SPI_BUS", True);
  if (atom == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  ErrorTrap trap;
  const bool read =
      XGetWindowProperty(d, DefaultRootWindow(d), atom, 0, 1024, False, AnyPropertyType, &type,
                         &format, &count, &after, &data) == Success &&
      !trap.failed(d);
  const bool found = read && data && count > 0;
  if (data) XFree(data);
  return found;
}

bool environment_names_bus() {
  for (const char* name : {"AT_SPI_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

// With the lock held.
bool bus_available(Atspi& a) {
  const auto now = std::chrono::steady_clock::now();
  if (a.available || (a.checked != std::chrono::steady_clock::time_point{} &&
                      now - a.checked < std::chrono::seconds(5)))
    return a.available;
  a.checked = now;
  if (!environment_names_bus() && !has_root_bus_property()) return false;
  if (!a.started) {
    if (atspi_init() > 1) return false;  // 1: already initialised by someone else, still usable
    a.started = true;
    a.context = g_main_context_new();
    atspi_set_main_context(a.context);
    atspi_set_timeout(50, 50);
  }
  a.available = atspi_get_a11y_bus() != nullptr;
  a.drain();
  return a.available;
}

// The application of a process, with the lock held: the cached one while it still answers,
// else found among the desktop's applications.
AtspiAccessible* application_of(Atspi& a, std::int32_t process) {
  if (auto it = a.applications.find(process); it != a.applications.end()) {
    GError* error = nullptr;
    const guint pid = atspi_accessible_get_process_id(it->second, &error);
    if (!failed(error) && static_cast<std::int32_t>(pid) == process) return it->second;
    g_object_unref(it->second);
    a.applications.erase(it);
  }
  Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return nullptr;
  GError* error = nullptr;
  const gint count = atspi_accessible_get_child_count(desktop.get(), &error);
  if (failed(error)) return nullptr;
  for (gint i = 0; i < count; ++i) {
    Ref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, &error));
    if (failed(error) || !app) continue;
    const guint pid = atspi_accessible_get_process_id(app.get(), &error);
    if (failed(error) || static_cast<std::int32_t>(pid) != process) continue;
    AtspiAccessible* found = app.release();
    a.applications[process] = found;
    return found;
  }
  return nullptr;
}

void set_timeout(float seconds) {
  if (!std::isfinite(seconds) || seconds <= 0) return;
  const auto ms = static_cast<gint>(std::min(60.0f, seconds) * 1000.0f + 0.5f);
  atspi_set_timeout(std::max(ms, 1), std::max(ms, 1));
}

// A focused control.
class Control final : public ax::Element {
 public:
  explicit Control(AtspiAccessible* accessible) : accessible_(accessible) {}
  std::int32_t set_messaging_timeout(float seconds) override {
    std::lock_guard lock(Atspi::instance().mutex);
    set_timeout(seconds);
    return 0;
  }
  std::expected<ax::Value, std::int32_t> copy_attribute_value(std::string_view attribute) override {
    auto& a = Atspi::instance();
    std::lock_guard lock(a.mutex);
    auto value = read(attribute);
    a.drain();
    return value;
  }
  std::expected<ax::Value, std::int32_t> copy_parameterized_attribute_value(
      std::string_view attribute, const ax::Value& parameter) override {
    auto* range = std::get_if<ax::Range>(&parameter);
    if (attribute != "AXBoundsForRange" || !range)
      return std::unexpected(ax::kErrorAttributeUnsupported);
    auto& a = Atspi::instance();
    std::lock_guard lock(a.mutex);
    auto value = bounds(*range);
    a.drain();
    return value;
  }

 private:
  std::expected<ax::Value, std::int32_t> read(std::string_view attribute) {
    AtspiAccessible* e = accessible_.get();
    GError* error = nullptr;
    if (attribute == "AXRole") {
      Owned<gchar> role(atspi_accessible_get_role_name(e, &error));
      if (failed(error) || !role) return std::unexpected(kCannotComplete);
      Ref<AtspiStateSet> states(atspi_accessible_get_state_set(e));
      const bool single = states && atspi_state_set_contains(states.get(), ATSPI_STATE_SINGLE_LINE);
      return ax_role(role.get(), single);
    }
    if (attribute == "AXTitle") {
      Owned<gchar> name(atspi_accessible_get_name(e, &error));
      if (failed(error) || !name) return std::unexpected(kCannotComplete);
      return std::string(name.get());
    }
    if (attribute == "AXPosition" || attribute == "AXSize") {
      Ref<AtspiComponent> component(atspi_accessible_get_component_iface(e));
      if (!component) return std::unexpected(ax::kErrorAttributeUnsupported);
      Owned<AtspiRect> r(
          atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, &error));
      if (failed(error) || !r) return std::unexpected(kCannotComplete);
      if (attribute == "AXPosition") return ax::Point{double(r->x), double(r->y)};
      return ax::Size{double(r->width), double(r->height)};
    }
    if (attribute == "AXSelectedTextRange") {
      Ref<AtspiText> text(atspi_accessible_get_text_iface(e));
      if (!text) return std::unexpected(ax::kErrorAttributeUnsupported);
      const gint selections = atspi_text_get_n_selections(text.get(), &error);
      if (failed(error)) return std::unexpected(kCannotComplete);
      if (selections > 0) {
        Owned<AtspiRange> s(atspi_text_get_selection(text.get(), 0, &error));
        if (failed(error) || !s) return std::unexpected(kCannotComplete);
        const auto from = std::min(s->start_offset, s->end_offset);
        return ax::Range{from, std::abs(s->end_offset - s->start_offset)};
      }
      const gint caret = atspi_text_get_caret_offset(text.get(), &error);
      if (failed(error) || caret < 0) return std::unexpected(kCannotComplete);
      return ax::Range{caret, 0};
    }
    return std::unexpected(ax::kErrorAttributeUnsupported);
  }

  // A selection's rectangle, or the caret's (one pixel wide) for an empty range.
  std::expected<ax::Value, std::int32_t> bounds(ax::Range range) {
    Ref<AtspiText> text(atspi_accessible_get_text_iface(accessible_.get()));
    if (!text) return std::unexpected(ax::kErrorAttributeUnsupported);
    if (range.location < 0 || range.length < 0 || range.location > G_MAXINT ||
        range.length > G_MAXINT - range.location)
      return std::unexpected(kCannotComplete);
    const auto from = static_cast<gint>(range.location);
    GError* error = nullptr;
    Owned<AtspiRect> r(
        range.length == 0
            ? atspi_text_get_character_extents(text.get(), from, ATSPI_COORD_TYPE_SCREEN, &error)
            : atspi_text_get_range_extents(text.get(), from, from + static_cast<gint>(range.length),
                                           ATSPI_COORD_TYPE_SCREEN, &error));
    if (failed(error) || !r) return std::unexpected(kCannotComplete);
    const double width = range.length == 0 ? std::max(1, r->width) : r->width;
    return ax::Rect{{double(r->x), double(r->y)}, {width, double(r->height)}};
  }

  Ref<AtspiAccessible> accessible_;
};

class Application final : public ax::Element {
 public:
  explicit Application(std::int32_t process) : process_(process) {}
  std::int32_t set_messaging_timeout(float seconds) override {
    std::lock_guard lock(Atspi::instance().mutex);
    set_timeout(seconds);
    return 0;
  }
  std::expected<ax::Value, std::int32_t> copy_attribute_value(std::string_view attribute) override {
    if (attribute != "AXFocusedUIElement") return std::unexpected(ax::kErrorAttributeUnsupported);
    auto& a = Atspi::instance();
    std::lock_guard lock(a.mutex);
    auto focused = focused_control(a);
    a.drain();
    return focused;
  }
  std::expected<ax::Value, std::int32_t> copy_parameterized_attribute_value(
      std::string_view, const ax::Value&) override {
    return std::unexpected(ax::kErrorAttributeUnsupported);
  }

 private:
  // The application's one focused descendant, asked of the application itself in one call.
  std::expected<ax::Value, std::int32_t> focused_control(Atspi& a) {
    if (!bus_available(a)) return std::unexpected(kCannotComplete);
    AtspiAccessible* app = application_of(a, process_);
    if (!app) return std::unexpected(ax::kErrorNoValue);  // not an accessible application
    Ref<AtspiCollection> collection(atspi_accessible_get_collection_iface(app));
    if (!collection) return std::unexpected(ax::kErrorAttributeUnsupported);
    Ref<AtspiStateSet> states(atspi_state_set_new(nullptr));
    atspi_state_set_add(states.get(), ATSPI_STATE_FOCUSED);
    Ref<AtspiMatchRule> rule(atspi_match_rule_new(
        states.get(), ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, nullptr,
        ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL, FALSE));
    GError* error = nullptr;
    GArray* matches = atspi_collection_get_matches(
        collection.get(), rule.get(), ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, &error);
    if (failed(error) || !matches) {
      if (matches) g_array_free(matches, TRUE);
      return std::unexpected(kCannotComplete);
    }
    AtspiAccessible* found = nullptr;
    for (guint i = 0; i < matches->len; ++i) {
      auto* m = g_array_index(matches, AtspiAccessible*, i);
      if (!found && m) {
        found = m;
      } else if (m) {
        g_object_unref(m);
      }
    }
    g_array_free(matches, TRUE);
    if (!found) return std::unexpected(ax::kErrorNoValue);
    atspi_accessible_clear_cache(found);  // read afresh: no event loop keeps the cache current
    return std::shared_ptr<ax::Element>(std::make_shared<Control>(found));
  }

  std::int32_t process_;
};

}  // namespace

bool accessibility_bus_available() {
  auto& a = Atspi::instance();
  std::lock_guard lock(a.mutex);
  return bus_available(a);
}

std::shared_ptr<ax::Element> atspi_application(std::int32_t process) {
  if (process <= 0) return nullptr;
  return std::make_shared<Application>(process);
}

std::string ax_role(std::string_view atspi_role, bool single_line) {
  static constexpr std::pair<std::string_view, std::string_view> kRoles[] = {
      {"push button", "AXButton"},
      {"toggle button", "AXCheckBox"},
      {"check box", "AXCheckBox"},
      {"radio button", "AXRadioButton"},
      {"entry", "AXTextField"},
      {"password text", "AXTextField"},
      {"combo box", "AXComboBox"},
      {"link", "AXLink"},
      {"menu item", "AXMenuItem"},
      {"check menu item", "AXMenuItem"},
      {"radio menu item", "AXMenuItem"},
      {"menu", "AXMenu"},
      {"menu bar", "AXMenuBar"},
      {"list", "AXList"},
      {"list box", "AXList"},
      {"table", "AXTable"},
      {"table row", "AXRow"},
      {"table cell", "AXCell"},
      {"tree", "AXOutline"},
      {"tree table", "AXOutline"},
      {"tree item", "AXRow"},
      {"page tab list", "AXTabGroup"},
      {"page tab", "AXRadioButton"},
      {"slider", "AXSlider"},
      {"spin button", "AXIncrementor"},
      {"scroll bar", "AXScrollBar"},
      {"scroll pane", "AXScrollArea"},
      {"split pane", "AXSplitGroup"},
      {"label", "AXStaticText"},
      {"static", "AXStaticText"},
      {"image", "AXImage"},
      {"icon", "AXImage"},
      {"tool bar", "AXToolbar"},
      {"progress bar", "AXProgressIndicator"},
      {"frame", "AXWindow"},
      {"window", "AXWindow"},
      {"dialog", "AXWindow"},
      {"document web", "AXWebArea"},
      {"document frame", "AXWebArea"},
      {"heading", "AXHeading"},
      {"panel", "AXGroup"},
      {"grouping", "AXGroup"},
  };
  if (atspi_role == "text") return single_line ? "AXTextField" : "AXTextArea";
  for (const auto& [from, to] : kRoles) {
    if (from == atspi_role) return std::string(to);
  }
  return std::string(atspi_role);
}

}  // namespace kesu::platform::x11
