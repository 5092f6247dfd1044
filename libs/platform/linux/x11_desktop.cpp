#include "platform/linux/x11_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include <algorithm>
#include <string>

#include "platform/linux/x11_connection.h"

namespace kesu::platform::x11 {
namespace wl = window_list;
namespace {

Atom atom(Display* d, const char* name) {
  return XInternAtom(d, name, False);
}

// A property's 32-bit items (longs in Xlib's format), none when absent or of another format.
std::optional<std::vector<unsigned long>> cardinals(Display* d, Window w, Atom property,
                                                    Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  ErrorTrap trap;
  if (XGetWindowProperty(d, w, property, 0, 1 << 16, False, type, &actual, &format, &count, &after,
                         &data) != Success ||
      trap.code() != 0) {
    return std::nullopt;
  }
  std::optional<std::vector<unsigned long>> out;
  if (data && actual == type && format == 32) {
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    out.emplace(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

std::optional<std::string> text_property(Display* d, Window w) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, atom(d, "_NET_WM_NAME"), 0, 1 << 14, False, atom(d, "UTF8_STRING"),
                         &actual, &format, &count, &after, &data) == Success &&
      data && format == 8) {
    std::string s(reinterpret_cast<const char*>(data), count);
    XFree(data);
    return s;
  }
  if (data) XFree(data);
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    std::string s(name);
    XFree(name);
    return s;
  }
  return std::nullopt;
}

// The process of a window's client: _NET_WM_PID, else what the X-Resource extension knows.
std::optional<std::int64_t> pid_of(Display* d, Window w) {
  if (auto p = cardinals(d, w, atom(d, "_NET_WM_PID"), XA_CARDINAL); p && !p->empty()) {
    return static_cast<std::int64_t>((*p)[0]);
  }
  int event = 0, error = 0;
  if (!XResQueryExtension(d, &event, &error)) return std::nullopt;
  XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  std::optional<std::int64_t> pid;
  ErrorTrap trap;
  if (XResQueryClientIds(d, 1, &spec, &count, &values) == Success && !trap.failed(d)) {
    for (long i = 0; i < count; ++i) {
      if (const pid_t p = XResGetClientPid(&values[i]); p > 0) pid = p;
    }
  }
  if (values) XResClientIdsDestroy(count, values);
  return pid;
}

// The top-level (a child of the root) that holds the window.
Window top_level(Display* d, Window w) {
  const Window root = DefaultRootWindow(d);
  for (;;) {
    Window r = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    ErrorTrap trap;
    if (!XQueryTree(d, w, &r, &parent, &children, &n)) return w;
    if (children) XFree(children);
    if (parent == root || parent == 0) return w;
    w = parent;
  }
}

bool has_class(Display* d, Window w) {
  XClassHint hint{};
  if (!XGetClassHint(d, w, &hint)) return false;
  XFree(hint.res_name);
  XFree(hint.res_class);
  return true;
}

// The client window in a top-level: itself, or the first descendant with WM_CLASS.
Window client_in(Display* d, Window w, int depth = 0) {
  if (has_class(d, w) || depth > 3) return w;
  Window r = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &r, &parent, &children, &n)) return w;
  Window found = 0;
  for (unsigned i = n; i-- > 0 && !found;) {
    const Window c = client_in(d, children[i], depth + 1);
    if (has_class(d, c)) found = c;
  }
  if (children) XFree(children);
  return found ? found : w;
}

wl::Number number_of(std::int64_t v) {
  wl::Number n{v, std::nullopt};
  if (v >= INT32_MIN && v <= INT32_MAX) n.as_int32 = static_cast<std::int32_t>(v);
  return n;
}

enum class Kind { normal, other, desktop };

Kind kind_of(Display* d, Window client, bool override_redirect) {
  const auto types = cardinals(d, client, atom(d, "_NET_WM_WINDOW_TYPE"), XA_ATOM);
  if (types && !types->empty()) {
    const Atom t = (*types)[0];
    if (t == atom(d, "_NET_WM_WINDOW_TYPE_DESKTOP")) return Kind::desktop;
    if (t != atom(d, "_NET_WM_WINDOW_TYPE_NORMAL") && t != atom(d, "_NET_WM_WINDOW_TYPE_DIALOG"))
      return Kind::other;
  }
  return override_redirect ? Kind::other : Kind::normal;
}

std::optional<wl::WindowInfo> info_of(Display* d, Window client, Window frame) {
  XWindowAttributes a{};
  {
    ErrorTrap trap;
    if (!XGetWindowAttributes(d, frame, &a) || trap.failed(d)) return std::nullopt;
  }
  if (a.map_state != IsViewable) return std::nullopt;
  const Kind kind = kind_of(d, client, a.override_redirect);
  if (kind == Kind::desktop) return std::nullopt;
  wl::WindowInfo w;
  if (auto pid = pid_of(d, client)) w.owner_pid = number_of(*pid);
  w.layer = number_of(kind == Kind::normal ? 0 : 1);
  w.number = number_of(static_cast<std::int64_t>(client));
  w.name = text_property(d, client);
  w.bounds = wl::Rect{static_cast<double>(a.x), static_cast<double>(a.y),
                      static_cast<double>(a.width + 2 * a.border_width),
                      static_cast<double>(a.height + 2 * a.border_width)};
  w.alpha = 1.0;
  if (auto o = cardinals(d, client, atom(d, "_NET_WM_WINDOW_OPACITY"), XA_CARDINAL);
      o && !o->empty()) {
    w.alpha = static_cast<double>((*o)[0] & 0xffffffffUL) / 4294967295.0;
  }
  return w;
}

}  // namespace

std::optional<std::vector<wl::WindowInfo>> read_windows(Display* d) {
  const Window root = DefaultRootWindow(d);
  std::vector<wl::WindowInfo> out;
  if (auto stacking = cardinals(d, root, atom(d, "_NET_CLIENT_LIST_STACKING"), XA_WINDOW)) {
    for (auto it = stacking->rbegin(); it != stacking->rend(); ++it) {
      const Window client = *it;
      if (auto w = info_of(d, client, top_level(d, client))) out.push_back(std::move(*w));
    }
    return out;
  }
  Window r = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, root, &r, &parent, &children, &n)) return std::nullopt;
  for (unsigned i = n; i-- > 0;) {
    if (auto w = info_of(d, client_in(d, children[i]), children[i])) out.push_back(std::move(*w));
  }
  if (children) XFree(children);
  return out;
}

std::optional<workspace::RunningApplication> read_frontmost(Display* d) {
  const Window root = DefaultRootWindow(d);
  Window window = 0;
  if (auto active = cardinals(d, root, atom(d, "_NET_ACTIVE_WINDOW"), XA_WINDOW);
      active && !active->empty() && (*active)[0] != 0) {
    window = (*active)[0];
  } else {
    int revert = 0;
    XGetInputFocus(d, &window, &revert);
    if (window == PointerRoot) {
      Window r = 0, child = 0;
      int x = 0, y = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      XQueryPointer(d, root, &r, &child, &x, &y, &wx, &wy, &mask);
      window = child;
    }
    if (window == None || window == root) return std::nullopt;
    window = client_in(d, top_level(d, window));
  }
  const auto pid = pid_of(d, window);
  if (!pid) return std::nullopt;
  workspace::RunningApplication app{static_cast<std::int32_t>(*pid), std::nullopt, std::nullopt};
  XClassHint hint{};
  ErrorTrap trap;
  if (XGetClassHint(d, window, &hint)) {
    if (hint.res_name) app.bundle_identifier = hint.res_name;
    if (hint.res_class) app.localized_name = hint.res_class;
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  return app;
}

}  // namespace kesu::platform::x11
