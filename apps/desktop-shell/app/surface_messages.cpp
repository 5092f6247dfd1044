// The chat page's surface messages: a changed surface stored as the user's override or kept as
// an unsaved preview, the override removed, click-through engaged or left, and the page's
// interactive rectangles and input focus. The presentation rules are chat_surface.h's.
#include "desktop-shell/app/chat_surface.h"
#include "desktop-shell/app/chat_window.h"
#include "desktop-shell/app/operations.h"
#include "desktop-shell/app/page_events.h"
#include "desktop-shell/plugins/surfaces.h"

namespace kesu::desktop_shell {
namespace {

SurfaceSpec spec_of(const message::SurfaceUpdate& m) {
  return {.material = m.material,
          .chrome = m.chrome,
          .opacity = m.opacity,
          .window_opacity = m.window_opacity,
          .idle_opacity = m.idle_opacity,
          .hover_solidify = m.hover_solidify,
          .hide_chrome_text = m.hide_chrome_text,
          .always_on_top = m.always_on_top,
          .click_through = m.click_through};
}

// The page's values made consistent: opacity 100 is an opaque window, opacity 0 without
// click-through an opaque one too, and the standard chrome never passes clicks through.
void normalise(SurfaceSpec& s) {
  if (s.opacity >= 100) {
    s.material = SurfaceMaterial::None;
    s.always_on_top = false;
    s.click_through = false;
    return;
  }
  if (s.chrome == SurfaceChrome::Standard && s.click_through) {
    s.click_through = false;
    s.always_on_top = false;
    if (s.opacity == 0) {
      s.material = SurfaceMaterial::None;
      s.opacity = 100;
    }
  } else if (s.opacity == 0 && !s.click_through) {
    s.material = SurfaceMaterial::None;
    s.opacity = 100;
  }
}

}  // namespace

namespace ops {

void surface_update(MainThread& main, AppState& state, const message::SurfaceUpdate& m) {
  if (m.opacity > 100 || m.window_opacity < 20 || m.window_opacity > 100 ||
      (m.idle_opacity && *m.idle_opacity > 100)) {
    return;
  }
  SurfaceSpec spec = spec_of(m);
  if (!m.persist) {
    if (!effective_surface_spec(state)) return;
    normalise(spec);
    state.surface_preview = spec;
    apply_chat_appearance(main, state);
    return;
  }
  if (m.click_through && m.engage_click_through) {
    spec.chrome = SurfaceChrome::Borderless;
    spec.always_on_top = true;
    spec.click_through = true;
    if (spec.opacity < 85) {
      if (spec.material == SurfaceMaterial::None) spec.material = SurfaceMaterial::Clear;
    } else {
      spec.material = SurfaceMaterial::Clear;
      spec.opacity = 0;
    }
  } else {
    normalise(spec);
  }
  state.surface_preview.reset();
  if (!state.plugins_folder) return;
  const auto saved = plugins::save_surface_override(state.profile_dir, spec);
  drop_effective_surface(state);
  apply_chat_appearance(main, state);
  send_surface_state(state);
  to_chat(state, page_events::plugin_result("surface_update", saved.has_value(),
                                            saved ? "" : saved.error()));
}

void surface_reset(MainThread& main, AppState& state) {
  state.surface_preview.reset();
  state.input_focused = false;
  state.pointer_over_interactive = false;
  if (!state.plugins_folder) return;
  const auto saved = plugins::save_surface_override(state.profile_dir, std::nullopt);
  drop_effective_surface(state);
  apply_chat_appearance(main, state);
  send_surface_state(state);
  to_chat(state, page_events::plugin_result("surface_reset", saved.has_value(),
                                            saved ? "" : saved.error()));
}

void surface_click_through(MainThread& main, AppState& state, bool active) {
  state.input_focused = false;
  state.pointer_over_interactive = false;
  const auto surface = state.plugins_folder ? resolve_effective_surface(state) : std::nullopt;
  if (surface) {
    SurfaceSpec s = state.surface_preview.value_or(surface->spec);
    const bool engaged = s.click_through && s.opacity < 100;
    if (active != engaged) {
      s.opacity = std::min<std::uint8_t>(s.opacity, 100);
      s.window_opacity = static_cast<std::uint8_t>(std::clamp<int>(s.window_opacity, 20, 100));
      set_ambient(s, active);
      (void)plugins::save_surface_override(state.profile_dir, s);
      drop_effective_surface(state);
      state.surface_preview.reset();
    }
  }
  apply_chat_appearance(main, state);
  send_surface_state(state);
  send_plugins_view(state);
}

void surface_interactive_rects(MainThread& main, AppState& state,
                               const message::SurfaceInteractiveRects& m) {
  state.interactive_rects = m.rects;
  if (m.input_focused == state.input_focused) return;
  state.input_focused = m.input_focused;
  apply_chat_appearance(main, state);
  if (m.input_focused && chat_visible_now(state)) {
    main.toolkit().set_activation_policy(/*regular=*/true);
    state.chat_window->order_front();
  }
}

}  // namespace ops
}  // namespace kesu::desktop_shell
