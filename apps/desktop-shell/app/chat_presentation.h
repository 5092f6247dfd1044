// The derived look of the chat window and the surface it comes from: the ChatPresentation (what
// the window, its web view and the orb do for the surface settings in effect and the page's state),
// the EffectiveSurface (the active surface plugin with the settings in effect) and the cache that
// keeps it between reads of the plugin store. Plain values; the rules that compute and apply
// them are in chat_surface.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "desktop-shell/records/surface.h"

namespace kesu::desktop_shell {

struct ChatPresentation {
  bool transparent = false;   // window background and page under-colour are clear
  bool shadowless = false;    // the window casts no shadow
  bool ignore_mouse = false;  // mouse events pass through now
  bool click_through = false;  // click-through is engaged, whatever the pointer does
  bool dimmed = false;         // the configured window opacity is below 100
  bool floating = false;       // above the other windows
  SurfaceChrome chrome = SurfaceChrome::Standard;
  SurfaceMaterial material = SurfaceMaterial::None;
  std::uint8_t alpha = 255;
  bool operator==(const ChatPresentation&) const = default;
};

struct EffectiveSurface {
  std::string id;    // the surface plugin's
  std::string name;  // its manifest's
  SurfaceSpec spec;  // the settings in effect
  bool overridden = false;  // the stored override was used
};

// The active surface as last resolved: not loaded (read the store on next use), none (nothing in
// effect) or loaded.
struct SurfaceCache {
  enum class State : std::uint8_t { not_loaded, none, loaded };
  State state = State::not_loaded;
  std::optional<EffectiveSurface> surface;
};

}  // namespace kesu::desktop_shell
