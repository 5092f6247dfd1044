#include "desktop-shell/app/chat_surface.h"

#include <algorithm>

#include "desktop-shell/app/chat_window.h"
#include "desktop-shell/app/hotkeys.h"
#include "desktop-shell/app/operations.h"
#include "desktop-shell/app/orb.h"
#include "desktop-shell/app/placement.h"
#include "desktop-shell/plugins/choices.h"
#include "desktop-shell/plugins/folders.h"
#include "desktop-shell/records/surface_state.h"

namespace kesu::desktop_shell {
namespace {

using Json = nlohmann::json;
using platform::screens::Rect;
using platform::shell_windows::Colour;

constexpr Colour kChatBackground{25, 24, 23, 255};
constexpr Colour kClear{0, 0, 0, 0};
constexpr auto kPointerTick = std::chrono::milliseconds(32);

bool chat_shown_or_pending(AppState& state) {
  return state.pending_chat_show != PendingShow::none || ops::chat_visible_now(state);
}

// The settings as the page reads them (surface_spec_to_json of the records).
Json spec_json(const SurfaceSpec& spec) {
  return surface_spec_to_json(spec);
}

}  // namespace

ChatPresentation compute_chat_presentation(const std::optional<SurfaceSpec>& spec,
                                           const PresentationInputs& in) {
  ChatPresentation p;
  if (!spec || !in.page_ready || in.page_failed) return p;
  const SurfaceSpec& s = *spec;
  const int w = std::clamp<int>(s.window_opacity, 20, 100);
  p.alpha = static_cast<std::uint8_t>((w * 255 + 50) / 100);
  p.click_through = !in.modal_active && s.click_through && s.opacity < 100;
  p.ignore_mouse = p.click_through && !in.pointer_over_interactive && !in.input_focused;
  p.floating = s.always_on_top || p.click_through;
  p.chrome = s.chrome;
  const bool borderless = s.chrome == SurfaceChrome::Borderless;
  if (p.click_through) {
    p.transparent = true;
    p.material = SurfaceMaterial::Clear;
    p.shadowless = borderless;
    p.dimmed = false;
  } else if (s.material == SurfaceMaterial::None || s.opacity >= 100) {
    p.transparent = false;
    p.material = SurfaceMaterial::None;
    p.shadowless = false;
    p.dimmed = s.window_opacity < 100;
  } else if ((s.material == SurfaceMaterial::Acrylic || s.material == SurfaceMaterial::Mica) &&
             s.opacity >= 1 && s.window_opacity >= 100) {
    p.transparent = true;
    p.material = s.material;
    p.shadowless = false;
    p.dimmed = false;
  } else {
    p.transparent = true;
    p.material = SurfaceMaterial::Clear;
    p.shadowless = borderless && !in.modal_active && s.opacity < 6;
    p.dimmed = s.window_opacity < 100;
  }
  return p;
}

platform::shell_windows::Look window_look(const ChatPresentation& p) {
  using platform::shell_windows::Chrome;
  Chrome chrome = Chrome::standard;
  if (p.chrome == SurfaceChrome::Floating) chrome = Chrome::floating;
  if (p.chrome == SurfaceChrome::Borderless) chrome = Chrome::borderless;
  return {.chrome = chrome,
          .level = p.floating ? 3 : 0,
          .alpha = p.alpha,
          .opaque = !p.transparent,
          .shadow = !p.shadowless,
          .ignore_mouse = p.ignore_mouse};
}

bool ambient_spec(const SurfaceSpec& spec) {
  return spec.click_through && spec.chrome == SurfaceChrome::Borderless && spec.opacity == 0;
}

void set_ambient(SurfaceSpec& s, bool on) {
  s.always_on_top = on;
  s.click_through = on;
  if (on) {
    s.chrome = SurfaceChrome::Borderless;
    if (s.opacity > 84) {
      s.material = SurfaceMaterial::Clear;
      s.opacity = 0;
    } else if (s.material == SurfaceMaterial::None) {
      s.material = SurfaceMaterial::Clear;
    }
  } else {
    s.chrome = SurfaceChrome::Standard;
    if (s.opacity < 85) {
      s.material = SurfaceMaterial::None;
      s.opacity = 100;
    }
  }
}

SurfaceSpec ambient_switch_spec(const SurfaceSpec& s) {
  SurfaceSpec next;
  next.idle_opacity = s.idle_opacity;
  next.hover_solidify = s.hover_solidify;
  next.hide_chrome_text = s.hide_chrome_text;
  next.window_opacity = static_cast<std::uint8_t>(std::clamp<int>(s.window_opacity, 20, 100));
  next.material = s.material;
  next.opacity = s.opacity;
  set_ambient(next, /*on=*/!(s.click_through && s.opacity < 100));
  return next;
}

Rect ambient_leave_frame(const Rect& visible) {
  const double width = std::clamp(visible.width, 480.0, 1080.0);
  const double height = std::clamp(visible.height, 360.0, 760.0);
  return {visible.x + std::max((visible.width - width) / 2, 0.0),
          visible.y + std::max((visible.height - height) / 2, 0.0), width, height};
}

bool pointer_over_interactive_at(double x, double y, double width, double height,
                                 const std::vector<std::array<float, 4>>& rects) {
  width = std::max(width, 0.0);
  height = std::max(height, 0.0);
  if (x < 0 || y < 0 || x > width || y > height) return false;
  if (rects.empty()) return x >= std::max(width - 280, 0.0) && y <= 112;
  for (const auto& [left, top, right, bottom] : rects) {
    if (!(left < right) || !(top < bottom)) continue;
    if (x >= left - 12.0 && x <= right + 12.0 && y >= top - 12.0 && y <= bottom + 12.0) {
      return true;
    }
  }
  return false;
}

Json theme_view(AppState& state) {
  if (!state.plugins_folder) return {{"type", "theme"}, {"theme", nullptr}};
  const auto chosen = plugins::chosen_plugin(*state.plugins_folder, PluginKind::Theme);
  Json theme;
  if (!chosen) {
    const Choice choice = load_choice(*state.plugins_folder);
    theme = {{"id", nullptr},
             {"base", choice.builtin_theme.value_or("classic")},
             {"vars", Json::object()},
             {"background", nullptr}};
  } else if (!chosen->manifest.theme) {
    theme = {{"id", chosen->manifest.id}, {"base", "classic"}, {"vars", Json::object()},
             {"background", nullptr},     {"tint", nullptr},   {"blur", nullptr}};
  } else {
    const Theme& t = *chosen->manifest.theme;
    Json vars = Json::object();
    for (const auto& [name, value] : t.vars) vars[name] = value;
    Json background = nullptr;
    if (t.background) {
      background = "vaxo-plugins://local/" + chosen->manifest.id + "/" + *t.background;
    }
    theme = {{"id", chosen->manifest.id},
             {"base", t.base},
             {"vars", vars},
             {"background", background},
             {"tint", t.tint ? Json(*t.tint) : Json()},
             {"blur", t.blur ? Json(*t.blur) : Json()}};
  }
  return {{"type", "theme"}, {"theme", theme}};
}

Json surface_view(AppState& state) {
  const ChatPresentation p = ops::compute_chat_presentation(state);
  std::optional<EffectiveSurface> surface;
  if (state.plugins_folder) surface = ops::resolve_effective_surface(state);
  Json object;
  if (!surface) {
    object = {{"id", nullptr},
              {"name", nullptr},
              {"builtin", false},
              {"overridden", false},
              {"spec", nullptr},
              {"runtime",
               {{"click_through_active", false},
                {"click_through_suspended", false},
                {"modal_open", state.modal_active},
                {"hotkey", "Ctrl+Shift+G"}}}};
  } else {
    object = {{"id", surface->id},
              {"name", surface->name},
              {"builtin", false},
              {"overridden", surface->overridden},
              {"spec", spec_json(surface->spec)},
              {"runtime",
               {{"click_through_active", p.click_through},
                {"click_through_suspended", false},
                {"modal_open", state.modal_active},
                {"hotkey", "Ctrl+Shift+G"}}}};
  }
  if (state.surface_preview && !object["spec"].is_null()) {
    object["spec"] = spec_json(*state.surface_preview);
    object["overridden"] = true;
  }
  return {{"type", "surface"}, {"surface", object}};
}

namespace ops {

std::optional<EffectiveSurface> resolve_effective_surface(AppState& state) {
  auto& cache = state.surface_cache;
  if (cache.state != SurfaceCache::State::not_loaded) return cache.surface;
  cache.surface.reset();
  cache.state = SurfaceCache::State::none;
  if (!state.plugins_folder) return std::nullopt;
  const SurfaceStateFile stored = load_surface_state(state.profile_dir);
  if (!stored.active_id) return std::nullopt;
  const auto plugin = plugins::find_installed_plugin(*state.plugins_folder, *stored.active_id);
  if (!plugin || plugin->manifest.kind != PluginKind::Surface || !plugin->manifest.surface) {
    return std::nullopt;
  }
  EffectiveSurface surface{.id = plugin->manifest.id,
                           .name = plugin->manifest.name,
                           .spec = *plugin->manifest.surface,
                           .overridden = false};
  if (stored.override_spec && surface_spec_in_bounds(*stored.override_spec)) {
    surface.spec = *stored.override_spec;
    surface.overridden = true;
  }
  cache.surface = std::move(surface);
  cache.state = SurfaceCache::State::loaded;
  return cache.surface;
}

void drop_effective_surface(AppState& state) {
  state.surface_cache = {};
}

std::optional<SurfaceSpec> effective_surface_spec(AppState& state) {
  const auto surface = resolve_effective_surface(state);
  if (!surface) return std::nullopt;
  if (state.surface_preview) return state.surface_preview;
  return surface->spec;
}

bool ambient_surface_in_effect(AppState& state) {
  const auto spec = effective_surface_spec(state);
  return spec && ambient_spec(*spec);
}

ChatPresentation compute_chat_presentation(AppState& state) {
  return desktop_shell::compute_chat_presentation(
      effective_surface_spec(state), {.page_ready = state.chat_page_ready,
                                      .page_failed = state.chat_page_failed,
                                      .modal_active = state.modal_active,
                                      .pointer_over_interactive = state.pointer_over_interactive,
                                      .input_focused = state.input_focused});
}

bool ambient_mode(AppState& state) {
  return state.chat_page_ready && !state.chat_page_failed && ambient_surface_in_effect(state);
}

void apply_chat_appearance(MainThread& main, AppState& state) {
  const ChatPresentation p = compute_chat_presentation(state);
  auto* window = state.chat_window.get();
  if (window) window->set_dark_appearance(state.dark_appearance);
  if (p != state.applied_presentation) {
    state.applied_presentation = p;
    if (state.chat_web_view && state.chat_web_view->web_view) {
      state.chat_web_view->web_view->set_under_page_colour(p.transparent ? kClear
                                                                         : kChatBackground);
    }
    // X11 has no material view behind the page: acrylic and mica look clear.
    if (window) window->set_look(window_look(p));
  }
  // The web view fills the window's content by itself.
  update_ambient_frame(main, state);
  update_pointer_watch(main, state);
  update_orb_for_ambient(main, state);
}

void update_ambient_frame(MainThread& main, AppState& state) {
  auto* window = state.chat_window.get();
  if (!window || window->miniaturized()) return;
  const bool wanted = ambient_mode(state) && chat_shown_or_pending(state);
  if (wanted == state.ambient_frame_active) return;
  const Rect visible = screen_visible_frame(main.toolkit(), window);
  if (wanted) {
    const Rect current = window->frame();
    if (!state.saved_chat_frame && current.width > 300 && current.height > 240) {
      state.saved_chat_frame = current;
    }
    window->set_frame(visible);
    state.ambient_frame_active = true;
  } else {
    const Rect target = state.saved_chat_frame.value_or(ambient_leave_frame(visible));
    state.saved_chat_frame.reset();
    window->set_frame(target);
    fit_window_to_screen(main.toolkit(), window);
    state.ambient_frame_active = false;
  }
}

void update_orb_for_ambient(MainThread&, AppState& state) {
  const bool chat_there =
      state.pending_chat_show != PendingShow::none ||
      (chat_visible_now(state) && state.chat_page_ready);
  if (!state.chat_page_failed && ambient_surface_in_effect(state) && chat_there) {
    hide_orb_panel(state);
    state.orb_hidden_for_ambient = true;
    return;
  }
  if (!state.orb_hidden_for_ambient) return;
  state.orb_hidden_for_ambient = false;
  if (state.orb_page_active && state.orb_panel) {
    state.orb_panel->order_front();
    if (state.orb_web_view && state.orb_web_view->web_view && !state.orb_page_failed) {
      state.orb_web_view->web_view->set_visible(true);
    }
  }
}

// The pointer watch ticks on the loop's clock: one tick waits at a time, and each tick that finds
// the watch still wanted arms the next.
void update_pointer_watch(MainThread& main, AppState& state) {
  const ChatPresentation p = compute_chat_presentation(state);
  if (p.click_through && chat_visible_now(state)) {
    state.pointer_watch = true;
    if (!state.pointer_tick_pending && state.ui_sender) {
      state.pointer_tick_pending = true;
      post_to_main_after(main.toolkit(), *state.ui_sender, kPointerTick,
                         UiEvent{ui_events::PointerWatchTick{}});
    }
    return;
  }
  state.pointer_watch = false;
  state.pointer_over_interactive = false;
}

void pointer_watch_tick(MainThread& main, AppState& state) {
  state.pointer_tick_pending = false;
  if (!state.pointer_watch) return;
  const ChatPresentation p = compute_chat_presentation(state);
  if (!p.click_through || !chat_visible_now(state)) {
    state.pointer_watch = false;
    return;
  }
  const Rect frame = state.chat_window->frame();
  const auto pointer = main.toolkit().pointer_location();
  const bool over =
      pointer_over_interactive_at(pointer.x - frame.x, frame.y + frame.height - pointer.y,
                                  frame.width, frame.height, state.interactive_rects);
  if (over != state.pointer_over_interactive) {
    state.pointer_over_interactive = over;
    apply_chat_appearance(main, state);
  }
  if (state.pointer_watch && !state.pointer_tick_pending && state.ui_sender) {
    state.pointer_tick_pending = true;
    post_to_main_after(main.toolkit(), *state.ui_sender, kPointerTick,
                       UiEvent{ui_events::PointerWatchTick{}});
  }
}

void toggle_ambient_mode(MainThread& main, AppState& state) {
  if (!state.plugins_folder) return;
  const auto surface = resolve_effective_surface(state);
  if (!surface) {
    show_chat_and_focus(main, state);
    return;
  }
  const SurfaceSpec& s = surface->spec;
  const bool engaged = s.click_through && s.opacity < 100;
  const SurfaceSpec next = ambient_switch_spec(s);
  if (!(s.idle_opacity && *s.idle_opacity > 100)) {
    SurfaceStateFile stored = load_surface_state(state.profile_dir);
    stored.override_spec = next;
    (void)save_surface_state(state.profile_dir, stored);
  }
  drop_effective_surface(state);
  state.surface_preview.reset();
  state.input_focused = false;
  state.pointer_over_interactive = false;
  apply_chat_appearance(main, state);
  const bool hidden = !state.chat_window || !state.chat_window->visible() ||
                      state.chat_window->miniaturized();
  if (engaged || hidden) show_chat_window(main, state);
  send_surface_state(state);
  send_plugins_view(state);
  update_orb_for_ambient(main, state);
}

void send_theme(AppState& state) {
  to_chat(state, theme_view(state));
}

void send_surface_state(AppState& state) {
  to_chat(state, surface_view(state));
}

}  // namespace ops
}  // namespace kesu::desktop_shell
