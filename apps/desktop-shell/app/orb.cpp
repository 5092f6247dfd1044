#include "desktop-shell/app/orb.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/private_file.h"
#include "desktop-shell/app/operations.h"
#include "desktop-shell/app/placement.h"
#include "desktop-shell/plugins/choices.h"
#include "desktop-shell/plugins/official.h"
#include "desktop-shell/records/window_position.h"

namespace kesu::desktop_shell {
namespace {

using platform::screens::Point;
using platform::shell_windows::Oval;
using platform::shell_windows::Window;

std::mutex& companion_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<Companion>& companion_slot() {
  static std::optional<Companion> slot;
  return slot;
}
bool fallback_drawn = false;

std::optional<CompanionShape> current_shape() {
  auto companion = current_companion();
  if (!companion) return std::nullopt;
  return companion->shape;
}

bool in_rounded_rect(double w, double h, double r, double x, double y) {
  if (r <= 0) return true;
  if ((x >= r && x <= w - r) || (y >= r && y <= h - r)) return true;
  const double cx = x < w / 2 ? r : w - r;
  const double cy = y < h / 2 ? r : h - r;
  return std::hypot(x - cx, y - cy) <= r;
}

// Whether the plugin is an official companion holding the shell's own files.
bool trusted_companion(const plugins::InstalledPlugin& plugin) {
  const plugins::OfficialCompanion* official = nullptr;
  if (plugin.manifest.id == plugins::kMinimalHaloId) official = &plugins::official_minimal_halo();
  if (plugin.manifest.id == plugins::kDefaultCompanionId) {
    official = &plugins::official_default_companion();
  }
  return official && !plugins::official_companion_needs_write(plugin, *official);
}

void set_web_view_visible(AppState& state, bool visible) {
  if (state.orb_web_view && state.orb_web_view->web_view) {
    state.orb_web_view->web_view->set_visible(visible);
  }
}

// Whether the orb must stay hidden for ambient mode (the chat window in front of the desktop).
bool hidden_for_ambient(AppState& state) {
  if (!ops::ambient_surface_in_effect(state) || state.chat_page_failed) return false;
  const bool chat_showing =
      state.chat_window && state.chat_window->visible() && state.chat_page_ready;
  return chat_showing || state.pending_chat_show != PendingShow::none;
}

}  // namespace

std::optional<Companion> current_companion() {
  std::lock_guard lock(companion_mutex());
  return companion_slot();
}

void set_current_companion(std::optional<Companion> companion) {
  std::lock_guard lock(companion_mutex());
  companion_slot() = std::move(companion);
}

bool orb_fallback_drawn() {
  return fallback_drawn;
}
void set_orb_fallback_drawn(bool drawn) {
  fallback_drawn = drawn;
}

bool orb_shape_contains(double width, double height, const std::optional<CompanionShape>& shape,
                        double x, double y_from_top) {
  if (!(width > 0 && height > 0 && x >= 0 && x <= width && y_from_top >= 0 &&
        y_from_top <= height)) {
    return false;
  }
  if (shape == CompanionShape::Ellipse) {
    const double a = width / 2, b = height / 2;
    const double dx = (x - a) / a, dy = (y_from_top - b) / b;
    return dx * dx + dy * dy <= 1;
  }
  const double radius = std::min({shape ? 6.0 : 12.0, width / 2, height / 2});
  return in_rounded_rect(width, height, radius, x, y_from_top);
}

OrbHit orb_hit_test(double width, double height, const std::optional<CompanionShape>& shape,
                    bool web_view_shown, double x, double y) {
  if (!orb_shape_contains(width, height, shape, x, height - y)) return OrbHit::none;
  return web_view_shown ? OrbHit::web_view : OrbHit::view;
}

OrbHit orb_hit_test(AppState& state, double x, double y) {
  if (!state.orb_panel) return OrbHit::none;
  const auto frame = state.orb_panel->frame();
  const bool shown =
      state.orb_web_view && state.orb_web_view->web_view && state.orb_web_view->web_view->visible();
  return orb_hit_test(frame.width, frame.height, current_shape(), shown, x, y);
}

std::string_view orb_hit_name(OrbHit hit) {
  switch (hit) {
    case OrbHit::none:
      return "null";
    case OrbHit::view:
      return "view";
    case OrbHit::web_view:
      return "webview";
  }
  return "null";
}

Oval fallback_oval(double width, double height) {
  const double side = width <= height || std::isnan(height) ? width : height;
  const double inset = 0.14 * side;
  const double diameter = std::max(side - 2 * inset, 16.0);
  return {.square = {(width - side) / 2 + inset, (height - side) / 2 + inset, diameter, diameter},
          .red = 0.25,
          .green = 0.38,
          .blue = 0.5,
          .alpha = 0.92};
}

std::optional<base::url::Url> companion_page_url(std::string_view id, std::string_view entry) {
  const std::string text = "vaxo-plugins://local/" + std::string(id) + "/" + std::string(entry);
  auto url = base::url::Url::parse(text);
  if (!url) return std::nullopt;
  return *std::move(url);
}

std::string window_trace_record(std::string_view event, std::uintptr_t hwnd,
                                const std::optional<platform::screens::Rect>& frame,
                                std::uint64_t pid) {
  nlohmann::json record{{"capture_released", nullptr},
                        {"event", event},
                        {"hwnd", static_cast<std::uint64_t>(hwnd)},
                        {"left", frame ? window_coordinate(frame->x) : 0},
                        {"pid", pid},
                        {"schema", "vaxo.window-diagnostic.v1"},
                        {"top", frame ? window_coordinate(frame->y) : 0}};
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void WindowTrace::record(std::string_view event, Window* window) {
  const char* path = std::getenv("KESU_SHELL_WINDOW_TRACE");
  if (!path) return;
  if (written_.fetch_add(1) >= kLimit) return;
  std::optional<platform::screens::Rect> frame;
  if (window) frame = window->frame();
  const std::string line = window_trace_record(event, reinterpret_cast<std::uintptr_t>(window),
                                               frame, static_cast<std::uint64_t>(::getpid())) +
                           "\n";
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // One write per record, so two processes' records interleave line by line.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

void trace_window_event(std::string_view event, Window* window) {
  static WindowTrace trace;
  trace.record(event, window);
}

void attach_orb_panel(MainThread& main, AppState& state) {
  Window* orb = state.orb_panel.get();
  if (!orb) return;
  orb->set_hit_shape([orb](double x, double y_from_top) {
    const auto frame = orb->frame();
    return orb_shape_contains(frame.width, frame.height, current_shape(), x, y_from_top);
  });
  orb->on_clicks(
      [weak = main.weak_from_this()](int count) {
        auto held = weak.lock();
        if (held && count > 1) held->perform_or_defer({DeferredUiOp::Kind::show_chat});
      },
      [weak = main.weak_from_this()] {
        if (auto held = weak.lock()) held->perform_or_defer({DeferredUiOp::Kind::show_status_menu});
      });
}

void hide_orb_panel(AppState& state) {
  if (state.orb_panel) state.orb_panel->order_out();
  set_web_view_visible(state, false);
}

void show_chosen_companion(MainThread& main, AppState& state, bool plugin_change,
                           bool force_reload) {
  std::optional<plugins::InstalledPlugin> plugin;
  std::optional<base::url::Url> address;
  if (state.plugins_folder) {
    plugin = plugins::chosen_plugin(*state.plugins_folder, PluginKind::Companion);
    if (plugin && plugin->manifest.companion) {
      address = companion_page_url(plugin->manifest.id, plugin->manifest.companion->entry);
    }
  }
  if (!address) {
    state.orb_page_active = false;
    state.orb_hidden_for_ambient = false;
    state.orb_page_failed = false;
    state.trusted_companion_shown = false;
    set_orb_fallback_drawn(false);
    set_current_companion(std::nullopt);
    ops::redraw_orb_native(state);
    hide_orb_panel(state);
    return;
  }
  const Companion companion = *plugin->manifest.companion;
  state.trusted_companion_shown = trusted_companion(*plugin);
  const bool was_active = std::exchange(state.orb_page_active, true);
  state.orb_size = {static_cast<double>(companion.width), static_cast<double>(companion.height)};
  set_current_companion(companion);

  if (state.orb_panel) {
    const auto old = state.orb_panel->frame();
    const double width = companion.width, height = companion.height;
    state.orb_panel->set_frame({old.x, old.y + old.height - height, width, height});
    fit_window_to_screen(main.toolkit(), state.orb_panel.get());
    // The shape follows the companion even when the size stays.
    attach_orb_panel(main, state);
  }

  const bool stay_hidden = hidden_for_ambient(state);
  bool differs = true;
  if (state.orb_web_view && state.orb_web_view->page_url) {
    differs = state.orb_web_view->page_url->get().href() != address->href();
  }
  bool reload = false;
  if (plugin_change) {
    reload = differs || force_reload || state.orb_page_failed;
  } else if (differs && state.orb_web_view && state.orb_web_view->page_url) {
    state.orb_web_view->page_url->set(*address);
  }
  if (reload && state.orb_web_view) {
    state.orb_page_failed = false;
    set_orb_fallback_drawn(false);
    ops::redraw_orb_native(state);
    if (state.orb_web_view->page_url) state.orb_web_view->page_url->set(*address);
    (void)web::load_page(*state.orb_web_view);
  }

  if (stay_hidden) {
    state.orb_hidden_for_ambient = true;
    set_web_view_visible(state, false);
  } else if (!plugin_change || (was_active && !reload)) {
    ops::update_orb_for_ambient(main, state);
  } else {
    state.orb_hidden_for_ambient = false;
    if (state.orb_panel) state.orb_panel->order_front();
    set_web_view_visible(state, true);
  }
  if (plugin_change && !reload && !was_active && state.orb_web_view) {
    web::deliver_to_page(*state.orb_web_view, state.connection_status);
  }
}

void save_orb_position(AppState& state) {
  if (!state.orb_panel || state.window_position_path.empty()) return;
  const auto frame = state.orb_panel->frame();
  (void)base::private_file::write_atomic(state.window_position_path,
                                         encode_window_position(frame.x, frame.y), 0600);
}

namespace ops {

void record_window_event(AppState& state, std::string_view event) {
  trace_window_event(event, state.orb_panel.get());
}

void redraw_orb_native(AppState& state) {
  set_orb_fallback_drawn(state.orb_page_failed && state.orb_page_active);
  if (!state.orb_panel) return;
  std::optional<Oval> oval;
  if (orb_fallback_drawn()) {
    const auto frame = state.orb_panel->frame();
    oval = fallback_oval(frame.width, frame.height);
  }
  state.orb_panel->set_fallback_oval(oval);
}

void resize_orb(MainThread& main, AppState& state, std::uint32_t width, std::uint32_t height) {
  state.orb_size = {static_cast<double>(width), static_cast<double>(height)};
  if (!state.orb_panel) return;
  const auto frame = state.orb_panel->frame();
  const auto visible = screen_visible_frame(main.toolkit(), state.orb_panel.get());
  const double w = width, h = height;
  // The edge facing the nearer side of the screen stays, and the top edge.
  const bool keep_right = visible.x + visible.width / 2 <= frame.x + frame.width / 2;
  const platform::screens::Rect wanted{keep_right ? frame.x + frame.width - w : frame.x,
                                       frame.y + frame.height - h, w, h};
  state.orb_panel->set_frame(fit_rect_into(wanted, visible));
  if (orb_fallback_drawn()) redraw_orb_native(state);
}

void run_window_drag_loop(MainThread& main) {
  Window* orb = nullptr;
  {
    auto state = main.borrow_state();
    if (!state) return;
    orb = (*state)->orb_panel.get();
  }
  if (!orb) return;
  trace_window_event("move_loop_entered", orb);
  auto& toolkit = main.toolkit();
  if (toolkit.primary_button_pressed()) {
    const Point start = toolkit.pointer_location();
    const auto origin = orb->frame();
    toolkit.track_drag(*orb, [&](Point now) {
      auto frame = orb->frame();
      frame.x = origin.x + (now.x - start.x);
      frame.y = origin.y + (now.y - start.y);
      orb->set_frame(frame);
    });
  }
  trace_window_event("move_loop_exited", orb);
  fit_window_to_screen(toolkit, orb);
  if (auto state = main.borrow_state()) {
    save_orb_position(**state);
  } else {
    main.post_deferred({DeferredUiOp::Kind::save_orb_position});
  }
}

}  // namespace ops

}  // namespace kesu::desktop_shell
