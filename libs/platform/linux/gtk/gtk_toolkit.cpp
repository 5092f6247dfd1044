#include "platform/linux/gtk/gtk_toolkit.h"

#include "platform/linux/gtk/dialogs/message_dialog.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/gtk/glib_loop.h"
#include "platform/linux/gtk/status_menus.h"
#include "platform/linux/gtk/webkit_view.h"
#include "platform/ns_string.h"

namespace kesu::platform::gtk {
namespace {

using screens::Rect;

void discard_log(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}
GLogWriterOutput discard_structured(GLogLevelFlags, const GLogField*, gsize, gpointer) {
  return G_LOG_WRITER_HANDLED;
}

// The monitors in the system's top-left coordinates.
struct Monitor {
  GdkRectangle geometry;
  GdkRectangle workarea;
  bool primary;
};

std::vector<Monitor> monitors() {
  std::vector<Monitor> all;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return all;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    Monitor m{};
    gdk_monitor_get_geometry(monitor, &m.geometry);
    gdk_monitor_get_workarea(monitor, &m.workarea);
    m.primary = monitor == primary;
    all.push_back(m);
  }
  return all;
}

// The bottom-left origin is the bottom-left corner of the primary (else the first) monitor.
double origin_bottom(const std::vector<Monitor>& all) {
  for (const auto& m : all) {
    if (m.primary) return m.geometry.y + m.geometry.height;
  }
  return all.empty() ? 0 : all.front().geometry.y + all.front().geometry.height;
}

Rect to_points(const GdkRectangle& r, double bottom) {
  return {static_cast<double>(r.x), bottom - (r.y + r.height), static_cast<double>(r.width),
          static_cast<double>(r.height)};
}

class GtkToolkit;

class GtkShellWindow final : public shell_windows::Window {
 public:
  GtkShellWindow(GtkToolkit& toolkit, GtkWidget* window, const Rect& frame, bool orb)
      : toolkit_(toolkit), window_(window), orb_(orb) {
    set_frame(frame);
    g_signal_connect(window_, "realize", G_CALLBACK(&GtkShellWindow::on_realize), this);
    g_signal_connect(window_, "map-event", G_CALLBACK(&GtkShellWindow::on_map), this);
    if (orb_) {
      gtk_widget_add_events(window_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
      g_signal_connect(window_, "draw", G_CALLBACK(&GtkShellWindow::on_draw), this);
      g_signal_connect(window_, "button-press-event", G_CALLBACK(&GtkShellWindow::on_press), this);
      g_signal_connect(window_, "button-release-event", G_CALLBACK(&GtkShellWindow::on_release),
                       this);
      g_signal_connect(window_, "add", G_CALLBACK(&GtkShellWindow::on_add), this);
      g_signal_connect(window_, "remove", G_CALLBACK(&GtkShellWindow::on_remove), this);
    } else {
      g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShellWindow::on_delete), this);
      g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkShellWindow::on_configure),
                       this);
      g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkShellWindow::on_state),
                       this);
      g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkShellWindow::on_focus_out),
                       this);
    }
  }
  ~GtkShellWindow() override;

  Rect frame() override { return frame_; }
  void set_frame(const Rect& frame) override;
  std::optional<std::size_t> screen() override;
  void order_front() override {
    // The orb's web view keeps the visibility the shell gave it.
    if (orb_) {
      gtk_widget_show(window_);
    } else {
      gtk_widget_show_all(window_);
    }
    gtk_window_present(GTK_WINDOW(window_));
  }
  void order_out() override { gtk_widget_hide(window_); }
  bool visible() override { return gtk_widget_get_visible(window_); }
  GtkWindow* gtk_window() { return GTK_WINDOW(window_); }
  GtkWidget* widget() { return window_; }

  void set_hit_shape(shell_windows::HitShape contains) override {
    if (!orb_) return;
    shape_ = std::move(contains);
    apply_shape();
  }
  void set_fallback_oval(std::optional<shell_windows::Oval> oval) override {
    if (!orb_ || oval == oval_) return;
    oval_ = oval;
    gtk_widget_queue_draw(window_);
  }
  void on_clicks(std::function<void(int)> primary, std::function<void()> secondary) override {
    primary_ = std::move(primary);
    secondary_ = std::move(secondary);
  }

  // The chat window. Its background colour is a style rule of its own, made clear for a clear
  // look (the window has an RGBA visual, so a compositor shows what lies behind); alpha is the
  // window's opacity (_NET_WM_WINDOW_OPACITY); ignoring the mouse is an empty input shape; the
  // level above the others is the keep-above state; chrome other than standard is an
  // undecorated window whose page draws its own title area. X11 has no shadow of its own.
  void set_look(const shell_windows::Look& look) override {
    if (orb_) return;
    GtkWindow* window = GTK_WINDOW(window_);
    const bool decorated = look.chrome == shell_windows::Chrome::standard;
    if (gtk_window_get_decorated(window) != decorated) gtk_window_set_decorated(window, decorated);
    gtk_window_set_keep_above(window, look.level >= 3);
    alpha_ = look.alpha;
    apply_opacity();
    if (background_) {
      shell_windows::Colour colour = background_colour_;
      if (!look.opaque) colour.alpha = 0;
      load_background(background_, colour);
    }
    ignore_mouse_ = look.ignore_mouse;
    apply_input_shape();
  }
  void set_dark_appearance(bool dark) override {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    gboolean current = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
    if (static_cast<bool>(current) != dark) {
      g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    }
  }
  void on_events(shell_windows::WindowEvents events) override { events_ = std::move(events); }
  void order_front_regardless() override {
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_widget_show_all(window_);
    if (GdkWindow* surface = gtk_widget_get_window(window_)) gdk_window_raise(surface);
    gtk_window_set_focus_on_map(window, TRUE);
  }
  bool key() override { return gtk_window_is_active(GTK_WINDOW(window_)); }
  bool miniaturized() override { return iconified_; }
  void miniaturize() override { gtk_window_iconify(GTK_WINDOW(window_)); }
  void deminiaturize() override { gtk_window_deiconify(GTK_WINDOW(window_)); }
  void zoom() override {
    if (maximized_) {
      gtk_window_unmaximize(GTK_WINDOW(window_));
    } else {
      gtk_window_maximize(GTK_WINDOW(window_));
    }
  }
  bool perform_drag() override;

  // The chat window's background rule, kept to be changed by its look.
  void keep_background(GtkCssProvider* provider, const shell_windows::Colour& colour) {
    background_ = provider;
    background_colour_ = colour;
  }
  static void load_background(GtkCssProvider* css, const shell_windows::Colour& c) {
    const std::string rule = "window { background-color: rgba(" + std::to_string(c.red) + "," +
                             std::to_string(c.green) + "," + std::to_string(c.blue) + "," +
                             std::to_string(c.alpha / 255.0) + "); }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  }

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (self->events_.close) self->events_.close();
    return TRUE;  // the window stays; the shell decides what closing means
  }
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    self->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    const bool iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    if (iconified == self->iconified_) return FALSE;
    self->iconified_ = iconified;
    const auto& handler = iconified ? self->events_.miniaturized : self->events_.deminiaturized;
    if (handler) handler();
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (self->events_.resigned_key) self->events_.resigned_key();
    return FALSE;
  }

  // The window's own opacity, on the toplevel X window. (GTK's widget opacity on a window with
  // an RGBA visual dims what GTK paints instead and leaves the property unset; the window
  // manager copies the property to its frame, where the compositor reads it.)
  void apply_opacity() {
    if (GdkWindow* surface = gtk_widget_get_window(window_)) {
      gdk_window_set_opacity(surface, alpha_ / 255.0);
    }
  }
  static void on_realize(GtkWidget*, gpointer data) {
    static_cast<GtkShellWindow*>(data)->apply_opacity();
  }

  void apply_input_shape() {
    if (orb_) {
      apply_shape();
    } else if (ignore_mouse_) {
      cairo_region_t* none = cairo_region_create();
      gtk_widget_input_shape_combine_region(window_, none);
      cairo_region_destroy(none);
    } else {
      gtk_widget_input_shape_combine_region(window_, nullptr);
    }
  }
  // A reparenting window manager (openbox) gives the frame it wraps a window in the window's
  // input shape only when told of a change after it took the window over; a shape set before
  // the window was mapped leaves the frame taking every click. So the shape is set again once
  // the window is mapped, which is after every take-over (each show maps the window again).
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (self->orb_ ? static_cast<bool>(self->shape_) : self->ignore_mouse_) {
      self->apply_input_shape();
    }
    return FALSE;
  }

  // The orb's content (its web view) hears of a leave only when the pointer has left the orb.
  // The window manager resizes its frame before the window inside it, so for a moment a pointer
  // resting on a widening orb lies on the frame alone: X reports a leave towards the frame (an
  // ancestor) and an enter right after. Passed on, that leave ends the page's hover and the orb
  // shrinks back under the pointer. A leave towards an ancestor at a point the orb's frame and hit
  // shape still take is that moment; any other leave (into the clear corners, onto the desktop,
  // into a window above) is passed on.
  static void on_add(GtkContainer*, GtkWidget* child, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (self->content_) return;
    self->content_ = child;
    g_signal_connect(child, "leave-notify-event", G_CALLBACK(&GtkShellWindow::on_content_leave),
                     self);
  }
  static void on_remove(GtkContainer*, GtkWidget* child, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (child != self->content_) return;
    g_signal_handlers_disconnect_by_data(child, self);
    self->content_ = nullptr;
  }
  static gboolean on_content_leave(GtkWidget*, GdkEventCrossing* event, gpointer data);

  // The X input shape: each row's runs of pixels whose centres the hit shape takes.
  void apply_shape() {
    const int width = std::max(1, static_cast<int>(frame_.width));
    const int height = std::max(1, static_cast<int>(frame_.height));
    if (!shape_) {
      gtk_widget_input_shape_combine_region(window_, nullptr);
      return;
    }
    cairo_region_t* region = cairo_region_create();
    for (int y = 0; y < height; ++y) {
      int start = -1;
      for (int x = 0; x <= width; ++x) {
        const bool inside = x < width && shape_(x + 0.5, y + 0.5);
        if (inside && start < 0) start = x;
        if (!inside && start >= 0) {
          const cairo_rectangle_int_t run{start, y, x - start, 1};
          cairo_region_union_rectangle(region, &run);
          start = -1;
        }
      }
    }
    gtk_widget_input_shape_combine_region(window_, region);
    cairo_region_destroy(region);
  }

  // Clears the window and draws the fallback oval; the content is drawn over it afterwards.
  static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    if (const auto& oval = self->oval_) {
      const double side = oval->square.width;
      const double top = self->frame_.height - oval->square.y - side;
      cairo_save(cr);
      cairo_translate(cr, oval->square.x + side / 2, top + side / 2);
      cairo_scale(cr, side / 2, side / 2);
      cairo_arc(cr, 0, 0, 1, 0, 2 * G_PI);
      cairo_restore(cr);
      cairo_set_source_rgba(cr, oval->red, oval->green, oval->blue, oval->alpha);
      cairo_fill(cr);
    }
    return FALSE;
  }
  static gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (event->button != GDK_BUTTON_PRIMARY || !self->primary_) return FALSE;
    int count = 1;
    if (event->type == GDK_2BUTTON_PRESS) count = 2;
    if (event->type == GDK_3BUTTON_PRESS) count = 3;
    self->primary_(count);
    return TRUE;
  }
  static gboolean on_release(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (event->button != GDK_BUTTON_SECONDARY || !self->secondary_) return FALSE;
    self->secondary_();
    return TRUE;
  }

  GtkToolkit& toolkit_;
  GtkWidget* window_;
  bool orb_;
  Rect frame_{};
  shell_windows::HitShape shape_;
  GtkWidget* content_ = nullptr;  // the orb's web view, while it is inside the window
  std::optional<shell_windows::Oval> oval_;
  std::function<void(int)> primary_;
  std::function<void()> secondary_;
  shell_windows::WindowEvents events_;
  GtkCssProvider* background_ = nullptr;  // owned by the window's style context
  shell_windows::Colour background_colour_;
  bool iconified_ = false;
  bool maximized_ = false;
  std::uint8_t alpha_ = 255;
  bool ignore_mouse_ = false;
};

class GtkToolkit final : public shell_toolkit::Toolkit {
 public:
  GtkToolkit() {
    GdkScreen* screen = gdk_screen_get_default();
    if (screen) {
      g_signal_connect(screen, "monitors-changed", G_CALLBACK(&GtkToolkit::screens_changed_cb),
                       this);
      g_signal_connect(screen, "size-changed", G_CALLBACK(&GtkToolkit::screens_changed_cb), this);
    }
  }
  ~GtkToolkit() override {
    GdkScreen* screen = gdk_screen_get_default();
    if (screen) g_signal_handlers_disconnect_by_data(screen, this);
    if (accelerators_) g_object_unref(accelerators_);
  }

  void post(std::function<void()> work) override { post_to_default_context(std::move(work)); }
  void post_after(std::chrono::nanoseconds delay, std::function<void()> work) override {
    post_to_default_context_after(delay, std::move(work));
  }
  void run() override { gtk_main(); }
  void quit() override {
    if (gtk_main_level() > 0) gtk_main_quit();
  }
  void run_nested(const std::function<bool()>& done) override {
    while (!done()) g_main_context_iteration(nullptr, TRUE);
  }
  void on_terminate_signal(std::function<void()> handler) override {
    terminate_.set(std::move(handler));
  }

  std::vector<screens::Screen> screens() override {
    const auto all = monitors();
    const double bottom = origin_bottom(all);
    std::vector<screens::Screen> result;
    for (const auto& m : all) {
      result.push_back({to_points(m.geometry, bottom), to_points(m.workarea, bottom)});
    }
    return result;
  }
  std::optional<std::size_t> main_screen() override {
    const auto all = monitors();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].primary) return i;
    }
    if (all.empty()) return std::nullopt;
    return 0;
  }
  // The top-left y of a frame given in points.
  int system_y(const Rect& frame) {
    return static_cast<int>(origin_bottom(monitors()) - frame.y - frame.height);
  }

  std::unique_ptr<shell_windows::Window> create_window(
      const shell_windows::WindowSpec& spec) override {
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!widget) return nullptr;
    GtkWindow* window = GTK_WINDOW(widget);
    gtk_window_set_title(window, ns_string(spec.title).c_str());
    if (spec.kind == shell_windows::WindowKind::orb_panel) {
      // A floating, non-activating panel on every workspace, clear where nothing is drawn.
      // Resizable for the shell, which sizes it to its page (a fixed window takes its content's
      // natural size); the geometry hints of set_frame keep the window manager from resizing it.
      gtk_window_set_decorated(window, FALSE);
      gtk_window_set_keep_above(window, TRUE);
      gtk_window_set_skip_taskbar_hint(window, TRUE);
      gtk_window_set_skip_pager_hint(window, TRUE);
      gtk_window_set_accept_focus(window, FALSE);
      gtk_window_set_focus_on_map(window, FALSE);
      gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
      gtk_window_stick(window);
      gtk_widget_set_app_paintable(widget, TRUE);
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) {
        gtk_widget_set_visual(widget, rgba);
      }
      // Closing hides: the shell decides what a close means.
      g_signal_connect(widget, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
      return std::make_unique<GtkShellWindow>(*this, widget, spec.frame, true);
    }
    gtk_window_set_skip_taskbar_hint(window, !regular_);
    // An RGBA visual from the start (it cannot change once the window exists on the server), so
    // that a surface can make the window's background clear later.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) {
      gtk_widget_set_visual(widget, rgba);
    }
    GtkCssProvider* css = apply_background(widget, spec.background);
    chat_windows_.push_back(window);
    if (accelerators_) gtk_window_add_accel_group(window, accelerators_);
    auto chat = std::make_unique<GtkShellWindow>(*this, widget, spec.frame, false);
    chat->keep_background(css, spec.background);
    return chat;
  }

  std::optional<std::string> choose_path(bool folder, const std::string& message,
                                         const std::vector<std::string>& file_types) override {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        ns_string(message).c_str(), nullptr,
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    if (!dialog) return std::nullopt;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    if (!folder && !file_types.empty()) {
      GtkFileFilter* filter = gtk_file_filter_new();
      for (const auto& type : file_types) {
        gtk_file_filter_add_pattern(filter, ("*." + type).c_str());
      }
      gtk_file_chooser_set_filter(chooser, filter);
    }
    std::optional<std::string> chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
        chosen = name;
        g_free(name);
      }
    }
    gtk_widget_destroy(dialog);
    return chosen;
  }

  std::shared_ptr<web_view::WebStore> open_web_store(const web_view::StoreSpec& spec) override {
    return open_webkit_store(spec);
  }

  void forget(GtkWindow* window) { std::erase(chat_windows_, window); }

  std::unique_ptr<status_menus::StatusItem> create_status_item(
      const status_menus::StatusItemSpec& spec, status_menus::StatusItemHandlers handlers) override {
    return create_gtk_status_item(spec, std::move(handlers));
  }
  bool pop_up_menu(const std::vector<status_menus::MenuItem>& items,
                   const status_menus::Chosen& chosen) override {
    return pop_up_gtk_menu(items, chosen);
  }
  bool install_main_menu(const std::vector<status_menus::MenuItem>& menu,
                         const status_menus::Chosen& chosen) override {
    if (accelerators_) {
      for (GtkWindow* window : chat_windows_) gtk_window_remove_accel_group(window, accelerators_);
      g_object_unref(accelerators_);
    }
    accelerators_ = main_menu_accelerators(menu, chosen);
    for (GtkWindow* window : chat_windows_) gtk_window_add_accel_group(window, accelerators_);
    return true;
  }

  void set_activation_policy(bool regular) override {
    regular_ = regular;
    for (GtkWindow* window : chat_windows_) gtk_window_set_skip_taskbar_hint(window, !regular);
  }
  void on_screens_changed(std::function<void()> handler) override {
    screens_changed_ = std::move(handler);
  }

  screens::Point pointer_location() override {
    GdkDevice* pointer = default_pointer();
    double x = 0, y = 0;
    if (pointer) gdk_device_get_position_double(pointer, nullptr, &x, &y);
    return {x, origin_bottom(monitors()) - y};
  }
  bool primary_button_pressed() override {
    GdkDevice* pointer = default_pointer();
    GdkWindow* root = gdk_get_default_root_window();
    if (!pointer || !root) return false;
    GdkModifierType mask{};
    gdk_device_get_state(pointer, root, nullptr, &mask);
    return (mask & GDK_BUTTON1_MASK) != 0;
  }
  void track_drag(shell_windows::Window& window,
                  const std::function<void(screens::Point)>& dragged) override;

  std::optional<std::int64_t> run_alert(const alert::Alert& alert) override {
    alert::Alert shown{ns_string(alert.title), ns_string(alert.message), alert.style, {}};
    for (const auto& b : alert.buttons) shown.buttons.push_back(ns_string(b));
    const std::optional<int> response = run_message_dialog(shown);
    if (!response) return std::nullopt;
    if (*response == GTK_RESPONSE_OK) return 0;  // the system's own button
    return *response;
  }

 private:
  static GdkDevice* default_pointer() {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    return seat ? gdk_seat_get_pointer(seat) : nullptr;
  }

  static void screens_changed_cb(GdkScreen*, gpointer data) {
    auto* self = static_cast<GtkToolkit*>(data);
    if (self->screens_changed_) self->screens_changed_();
  }

  // The style context keeps the rule alive as long as the window lives.
  static GtkCssProvider* apply_background(GtkWidget* widget, const shell_windows::Colour& c) {
    GtkCssProvider* css = gtk_css_provider_new();
    GtkShellWindow::load_background(css, c);
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    return css;
  }

  TerminateSignals terminate_;
  std::function<void()> screens_changed_;
  std::vector<GtkWindow*> chat_windows_;
  bool regular_ = false;
  GtkAccelGroup* accelerators_ = nullptr;  // the main menu's keys, on every chat window
};

GtkShellWindow::~GtkShellWindow() {
  if (content_) g_signal_handlers_disconnect_by_data(content_, this);
  toolkit_.forget(GTK_WINDOW(window_));
  gtk_widget_destroy(window_);
}

// The drag loop's state, shared with its signal handlers.
struct DragLoop {
  const std::function<void(screens::Point)>* dragged;
  double bottom;
  bool done = false;
};

gboolean drag_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  auto* loop = static_cast<DragLoop*>(data);
  if (!loop->done) (*loop->dragged)({event->x_root, loop->bottom - event->y_root});
  return TRUE;
}

gboolean drag_end(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* loop = static_cast<DragLoop*>(data);
  if (event->type == GDK_BUTTON_RELEASE && event->button.button != GDK_BUTTON_PRIMARY) {
    return TRUE;
  }
  loop->done = true;
  return TRUE;
}

void GtkToolkit::track_drag(shell_windows::Window& window,
                            const std::function<void(screens::Point)>& dragged) {
  GtkWidget* widget = window_widget(&window);
  GdkWindow* surface = widget ? gtk_widget_get_window(widget) : nullptr;
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  if (!surface || !seat) return;
  DragLoop loop{&dragged, origin_bottom(monitors())};
  gtk_widget_add_events(widget,
                        GDK_POINTER_MOTION_MASK | GDK_BUTTON_RELEASE_MASK | GDK_KEY_PRESS_MASK);
  const gulong handlers[] = {
      g_signal_connect(widget, "motion-notify-event", G_CALLBACK(drag_motion), &loop),
      g_signal_connect(widget, "button-release-event", G_CALLBACK(drag_end), &loop),
      g_signal_connect(widget, "key-press-event", G_CALLBACK(drag_end), &loop),
      g_signal_connect(widget, "grab-broken-event", G_CALLBACK(drag_end), &loop)};
  gtk_grab_add(widget);
  const GdkGrabStatus grabbed = gdk_seat_grab(seat, surface, GDK_SEAT_CAPABILITY_ALL, FALSE,
                                              nullptr, nullptr, nullptr, nullptr);
  if (grabbed == GDK_GRAB_SUCCESS) {
    while (!loop.done) g_main_context_iteration(nullptr, TRUE);
    gdk_seat_ungrab(seat);
  }
  gtk_grab_remove(widget);
  for (gulong handler : handlers) g_signal_handler_disconnect(widget, handler);
}

void GtkShellWindow::set_frame(const Rect& frame) {
  const bool resized = frame.width != frame_.width || frame.height != frame_.height;
  const bool grows = frame.width > frame_.width || frame.height > frame_.height;
  frame_ = frame;
  GtkWindow* window = GTK_WINDOW(window_);
  const int x = static_cast<int>(frame.x), y = toolkit_.system_y(frame);
  const int width = std::max(1, static_cast<int>(frame.width));
  const int height = std::max(1, static_cast<int>(frame.height));
  // GTK moves a shown window at once but resizes it only at its next layout, so the window
  // manager would show it moved at its old size for a while: a pointer over the edge that stays
  // (the orb widening to the left) leaves the window and enters it again, and the page takes that
  // for the end of the hover. So a shown window gets one request for both, after the size hints
  // that allow it (GTK would send those only at its layout); GTK's own requests then agree.
  GdkWindow* surface = gtk_widget_get_mapped(window_) ? gtk_widget_get_window(window_) : nullptr;
  if (orb_) {
    GdkGeometry hints{};
    hints.min_width = hints.max_width = width;
    hints.min_height = hints.max_height = height;
    const auto mask = static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE);
    gtk_window_set_geometry_hints(window, nullptr, &hints, mask);
    if (surface && resized) gdk_window_set_geometry_hints(surface, &hints, mask);
  }
  // The window manager copies the input shape to its frame when told of the change, after a
  // configure request sent before it: a window growing under a resting pointer takes its new shape
  // first, a shrinking one keeps its old shape until it is smaller, so that the part of the window
  // under the pointer takes it throughout.
  if (resized && shape_ && grows) apply_shape();
  if (surface && resized) gdk_window_move_resize(surface, x, y, width, height);
  gtk_window_move(window, x, y);
  gtk_window_set_default_size(window, width, height);
  gtk_window_resize(window, width, height);
  if (resized && shape_ && !grows) apply_shape();
}

gboolean GtkShellWindow::on_content_leave(GtkWidget*, GdkEventCrossing* event, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (event->mode != GDK_CROSSING_NORMAL || event->detail == GDK_NOTIFY_NONLINEAR ||
      event->detail == GDK_NOTIFY_NONLINEAR_VIRTUAL || !self->shape_) {
    return FALSE;
  }
  // Where the pointer is now: the event's own coordinates are reckoned from where the window was
  // before the window manager moved it.
  GdkDevice* pointer = gdk_event_get_device(reinterpret_cast<GdkEvent*>(event));
  if (!pointer) return FALSE;
  int root_x = 0, root_y = 0;
  gdk_device_get_position(pointer, nullptr, &root_x, &root_y);
  const double x = root_x - self->frame_.x + 0.5;
  const double y = root_y - self->toolkit_.system_y(self->frame_) + 0.5;
  const bool over = x >= 0 && y >= 0 && x < self->frame_.width && y < self->frame_.height &&
                    self->shape_(x, y);
  return over ? TRUE : FALSE;
}

// The window as the system placed it (a move or resize by the user or the window manager).
gboolean GtkShellWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(self->window_), &x, &y);
  gtk_window_get_size(GTK_WINDOW(self->window_), &width, &height);
  const Rect now{static_cast<double>(x), origin_bottom(monitors()) - y - height,
                 static_cast<double>(width), static_cast<double>(height)};
  const bool resized = now.width != self->frame_.width || now.height != self->frame_.height;
  self->frame_ = now;
  if (resized && self->events_.resized) self->events_.resized();
  return FALSE;
}

bool GtkShellWindow::perform_drag() {
  if (!toolkit_.primary_button_pressed()) return false;
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return false;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window_), GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
  return true;
}

std::optional<std::size_t> GtkShellWindow::screen() {
  return screens::screen_of(frame_, toolkit_.screens());
}

}  // namespace

GtkWidget* window_widget(shell_windows::Window* window) {
  auto* ours = dynamic_cast<GtkShellWindow*>(window);
  return ours ? ours->widget() : nullptr;
}

std::unique_ptr<shell_toolkit::Toolkit> open_toolkit() {
  // GLib takes its log writer once per process.
  static const bool quiet = [] {
    g_log_set_default_handler(discard_log, nullptr);
    g_log_set_writer_func(discard_structured, nullptr, nullptr);
    gdk_set_allowed_backends("x11");
    return true;
  }();
  (void)quiet;
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::make_unique<GtkToolkit>();
}

}  // namespace kesu::platform::gtk
