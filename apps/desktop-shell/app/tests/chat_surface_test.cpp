// The chat window's presentation rules by the numbers: the presentation of given specs, the
// ambient switch's stored overrides, the frame ambient mode leaves to, the pointer's interactive
// parts of a click-through page, the reload delays and the hotkey modifiers.
#include "desktop-shell/app/chat_surface.h"

#include <gtest/gtest.h>

#include "desktop-shell/app/chat_window.h"
#include "desktop-shell/app/hotkeys.h"

namespace kesu::desktop_shell {
namespace {

using M = SurfaceMaterial;
using C = SurfaceChrome;
using platform::screens::Rect;

SurfaceSpec spec(M material, C chrome, int opacity, int window_opacity, bool click_through,
                 bool always_on_top = false) {
  SurfaceSpec s;
  s.material = material;
  s.chrome = chrome;
  s.opacity = static_cast<std::uint8_t>(opacity);
  s.window_opacity = static_cast<std::uint8_t>(window_opacity);
  s.click_through = click_through;
  s.always_on_top = always_on_top;
  return s;
}

constexpr PresentationInputs kReady{.page_ready = true};

TEST(ChatPresentation, AlphaOfWindowOpacity) {
  for (const auto& [w, alpha] : {std::pair{10, 51}, {20, 51}, {55, 140}, {99, 252}, {100, 255}}) {
    const auto p =
        compute_chat_presentation(spec(M::None, C::Standard, 100, w, false), kReady);
    EXPECT_EQ(p.alpha, alpha) << w;
    EXPECT_EQ(p.dimmed, w < 100) << w;
  }
}

TEST(ChatPresentation, OfSpecs) {
  struct Case {
    const char* name;
    SurfaceSpec s;
    PresentationInputs in;
    bool transparent, shadowless, ignore_mouse, click_through, floating;
    M material;
  };
  const PresentationInputs modal{.page_ready = true, .modal_active = true};
  const PresentationInputs focused{.page_ready = true, .input_focused = true};
  const PresentationInputs hovering{.page_ready = true, .pointer_over_interactive = true};
  const Case cases[] = {
      {"ambient", spec(M::Clear, C::Borderless, 0, 100, true), kReady, true, true, true, true,
       true, M::Clear},
      {"click-through at opacity 100 does not engage", spec(M::Clear, C::Borderless, 100, 100, true),
       kReady, false, false, false, false, false, M::None},
      {"modal keeps the mouse, not the look", spec(M::Clear, C::Borderless, 0, 100, true), modal,
       true, false, false, false, false, M::Clear},
      {"input focus lifts only ignore_mouse", spec(M::Clear, C::Borderless, 0, 100, true), focused,
       true, true, false, true, true, M::Clear},
      {"hover lifts only ignore_mouse", spec(M::Clear, C::Floating, 30, 100, true), hovering, true,
       false, false, true, true, M::Clear},
      {"acrylic", spec(M::Acrylic, C::Floating, 50, 100, false), kReady, true, false, false, false,
       false, M::Acrylic},
      {"mica dimmed looks clear", spec(M::Mica, C::Floating, 50, 80, false), kReady, true, false,
       false, false, false, M::Clear},
      {"clear borderless thin", spec(M::Clear, C::Borderless, 5, 100, false, true), kReady, true,
       true, false, false, true, M::Clear},
      {"clear borderless at 6", spec(M::Clear, C::Borderless, 6, 100, false), kReady, true, false,
       false, false, false, M::Clear},
      {"material none", spec(M::None, C::Borderless, 40, 100, false), kReady, false, false, false,
       false, false, M::None},
      {"page not ready", spec(M::Clear, C::Borderless, 0, 10, true), {}, false, false, false, false,
       false, M::None},
      {"page failed", spec(M::Clear, C::Borderless, 0, 10, true),
       {.page_ready = true, .page_failed = true}, false, false, false, false, false, M::None},
  };
  for (const Case& c : cases) {
    const auto p = compute_chat_presentation(c.s, c.in);
    EXPECT_EQ(p.transparent, c.transparent) << c.name;
    EXPECT_EQ(p.shadowless, c.shadowless) << c.name;
    EXPECT_EQ(p.ignore_mouse, c.ignore_mouse) << c.name;
    EXPECT_EQ(p.click_through, c.click_through) << c.name;
    EXPECT_EQ(p.floating, c.floating) << c.name;
    EXPECT_EQ(p.material, c.material) << c.name;
  }
  EXPECT_EQ(compute_chat_presentation(std::nullopt, kReady), ChatPresentation{});
}

TEST(ChatPresentation, WindowLook) {
  const auto p = compute_chat_presentation(spec(M::Clear, C::Borderless, 0, 55, true), kReady);
  const auto look = window_look(p);
  EXPECT_EQ(look.chrome, platform::shell_windows::Chrome::borderless);
  EXPECT_EQ(look.level, 3);
  EXPECT_EQ(look.alpha, 140);
  EXPECT_FALSE(look.opaque);
  EXPECT_FALSE(look.shadow);
  EXPECT_TRUE(look.ignore_mouse);
  EXPECT_EQ(window_look(ChatPresentation{}), platform::shell_windows::Look{});
}

TEST(AmbientSwitch, StoredOverrides) {
  struct Case {
    const char* name;
    SurfaceSpec from;
    M material;
    C chrome;
    int opacity;
    bool click_through, always_on_top;
  };
  const Case cases[] = {
      {"interactive at 90 enters fully clear", spec(M::Acrylic, C::Standard, 90, 100, false),
       M::Clear, C::Borderless, 0, true, true},
      {"ambient at 0 leaves opaque", spec(M::Clear, C::Borderless, 0, 100, true), M::None,
       C::Standard, 100, false, false},
      {"interactive at 40 keeps its material", spec(M::Mica, C::Floating, 40, 100, false), M::Mica,
       C::Borderless, 40, true, true},
      {"interactive without material becomes clear", spec(M::None, C::Floating, 40, 100, false),
       M::Clear, C::Borderless, 40, true, true},
      {"engaged at 90 leaves as it was", spec(M::Acrylic, C::Borderless, 90, 100, true),
       M::Acrylic, C::Standard, 90, false, false},
  };
  for (const Case& c : cases) {
    const SurfaceSpec next = ambient_switch_spec(c.from);
    EXPECT_EQ(next.material, c.material) << c.name;
    EXPECT_EQ(next.chrome, c.chrome) << c.name;
    EXPECT_EQ(next.opacity, c.opacity) << c.name;
    EXPECT_EQ(next.click_through, c.click_through) << c.name;
    EXPECT_EQ(next.always_on_top, c.always_on_top) << c.name;
  }
  // Switching twice from an interactive surface at 90 comes back opaque.
  const SurfaceSpec back =
      ambient_switch_spec(ambient_switch_spec(spec(M::Acrylic, C::Standard, 90, 100, false)));
  EXPECT_EQ(back.opacity, 100);
  EXPECT_EQ(back.material, M::None);
  // The other members follow; the window opacity is clamped into its bounds.
  SurfaceSpec odd = spec(M::Clear, C::Borderless, 0, 5, true);
  odd.idle_opacity = 30;
  odd.hover_solidify = false;
  odd.hide_chrome_text = true;
  const SurfaceSpec kept = ambient_switch_spec(odd);
  EXPECT_EQ(kept.window_opacity, 20);
  EXPECT_EQ(kept.idle_opacity, 30);
  EXPECT_FALSE(kept.hover_solidify);
  EXPECT_TRUE(kept.hide_chrome_text);
}

TEST(AmbientFrame, LeavingWithoutSavedFrame) {
  EXPECT_EQ(ambient_leave_frame({0, 40, 1920, 1040}), (Rect{420, 180, 1080, 760}));
  EXPECT_EQ(ambient_leave_frame({100, 0, 800, 600}), (Rect{100, 0, 800, 600}));
  // A visible frame smaller than the least size: the window starts at the visible origin.
  EXPECT_EQ(ambient_leave_frame({0, 0, 400, 300}), (Rect{0, 0, 480, 360}));
}

TEST(PointerWatch, InteractiveParts) {
  const std::vector<std::array<float, 4>> none;
  const std::vector<std::array<float, 4>> rects{{100, 100, 200, 150}, {300, 300, 250, 400}};
  struct Case {
    double x, y;
    const std::vector<std::array<float, 4>>* rects;
    bool over;
  };
  const Case cases[] = {
      {800, 10, &none, true},     {720, 112, &none, true},   {719, 10, &none, false},
      {800, 113, &none, false},   {1001, 10, &none, false},  {800, -1, &none, false},
      {88, 100, &rects, true},    {87, 100, &rects, false},  {212, 162, &rects, true},
      {213, 150, &rects, false},  {275, 350, &rects, false},  // left > right: no rectangle
      {800, 10, &rects, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pointer_over_interactive_at(c.x, c.y, 1000, 700, *c.rects), c.over)
        << c.x << "," << c.y;
  }
  EXPECT_TRUE(pointer_over_interactive_at(0, 0, -5, -5, none));  // sizes below 0 count as 0
}

TEST(ChatReload, Delays) {
  const int expected[] = {2, 4, 8, 15, 30, 30, 30};
  for (std::uint32_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(chat_reload_delay(i).count(), expected[i]) << i;
  }
  EXPECT_EQ(chat_reload_delay(255).count(), 30);
}

TEST(Hotkeys, Modifiers) {
  device_link::hotkeys::Shortcut s;
  EXPECT_EQ(hotkey_modifiers(s), 0u);
  s.ctrl = s.shift = true;
  EXPECT_EQ(hotkey_modifiers(s), 4608u);
  s.alt = s.win = true;
  EXPECT_EQ(hotkey_modifiers(s), 4096u + 2048u + 512u + 256u);
}

}  // namespace
}  // namespace kesu::desktop_shell
