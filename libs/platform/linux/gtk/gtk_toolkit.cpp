#include "platform/linux/gtk/gtk_toolkit.h"

#include "platform/linux/gtk/dialogs/message_dialog.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "platform/linux/gtk/glib_loop.h"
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
  GtkShellWindow(GtkToolkit& toolkit, GtkWidget* window, const Rect& frame)
      : toolkit_(toolkit), window_(window) {
    set_frame(frame);
  }
  ~GtkShellWindow() override;

  Rect frame() override { return frame_; }
  void set_frame(const Rect& frame) override;
  std::optional<std::size_t> screen() override;
  void order_front() override {
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }
  void order_out() override { gtk_widget_hide(window_); }
  bool visible() override { return gtk_widget_get_visible(window_); }
  GtkWindow* gtk_window() { return GTK_WINDOW(window_); }
  GtkWidget* widget() { return window_; }

 private:
  GtkToolkit& toolkit_;
  GtkWidget* window_;
  Rect frame_{};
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
      gtk_window_set_decorated(window, FALSE);
      gtk_window_set_resizable(window, FALSE);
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
    } else {
      gtk_window_set_skip_taskbar_hint(window, !regular_);
      apply_background(widget, spec.background);
      chat_windows_.push_back(window);
    }
    // Closing hides: the shell decides what a close means.
    g_signal_connect(widget, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    return std::make_unique<GtkShellWindow>(*this, widget, spec.frame);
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

  void set_activation_policy(bool regular) override {
    regular_ = regular;
    for (GtkWindow* window : chat_windows_) gtk_window_set_skip_taskbar_hint(window, !regular);
  }
  void on_screens_changed(std::function<void()> handler) override {
    screens_changed_ = std::move(handler);
  }

  std::optional<std::int64_t> run_alert(const alert::Alert& alert) override {
    alert::Alert shown{ns_string(alert.title), ns_string(alert.message), alert.style, {}};
    for (const auto& b : alert.buttons) shown.buttons.push_back(ns_string(b));
    const std::optional<int> response = run_message_dialog(shown);
    if (!response) return std::nullopt;
    if (*response == GTK_RESPONSE_OK) return 0;  // the system's own button
    return *response;
  }

 private:
  static void screens_changed_cb(GdkScreen*, gpointer data) {
    auto* self = static_cast<GtkToolkit*>(data);
    if (self->screens_changed_) self->screens_changed_();
  }

  static void apply_background(GtkWidget* widget, const shell_windows::Colour& c) {
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = "window { background-color: rgba(" + std::to_string(c.red) + "," +
                             std::to_string(c.green) + "," + std::to_string(c.blue) + "," +
                             std::to_string(c.alpha / 255.0) + "); }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }

  TerminateSignals terminate_;
  std::function<void()> screens_changed_;
  std::vector<GtkWindow*> chat_windows_;
  bool regular_ = false;
};

GtkShellWindow::~GtkShellWindow() {
  toolkit_.forget(GTK_WINDOW(window_));
  gtk_widget_destroy(window_);
}

void GtkShellWindow::set_frame(const Rect& frame) {
  frame_ = frame;
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_move(window, static_cast<int>(frame.x), toolkit_.system_y(frame));
  const int width = std::max(1, static_cast<int>(frame.width));
  const int height = std::max(1, static_cast<int>(frame.height));
  gtk_window_set_default_size(window, width, height);
  gtk_window_resize(window, width, height);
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
