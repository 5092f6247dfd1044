#include "ui/capture/foreground.h"

#include <fmt/format.h>

#include "base/text.h"
#include "platform/accessibility.h"
#include "platform/window_list.h"
#include "platform/workspace.h"

namespace kesu::ui {

namespace wgc_frame_source {

namespace {

namespace ax = platform::accessibility;
namespace wl = platform::window_list;
using capture_types::CaptureRect;
using capture_types::Focus;

constexpr float kMessagingTimeout = 0.05f;

// System texts are read as UTF-8 with ill-formed sequences replaced, so they can be cut safely.
std::string system_text(const std::optional<std::string>& text) {
  return text ? base::text::decode_utf8_lossy(*text) : std::string();
}

std::optional<std::int64_t> read_number(const std::optional<wl::Number>& n) {
  if (!n) return std::nullopt;
  if (n->as_int64) return *n->as_int64;
  if (n->as_int32) return *n->as_int32;
  return std::nullopt;
}

std::optional<std::string> text_attribute(ax::Element& e, std::string_view name) {
  auto v = e.copy_attribute_value(name);
  if (!v) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&*v)) return *s;
  return std::nullopt;
}

// The focused control's record; unknown when the focus cannot be learnt.
Focus sample_focus(std::int32_t pid, std::uint64_t window_number,
                   const capture_common::DisplayTopologySnapshot& topology) {
  auto& a = ax::accessibility();
  if (!a.is_process_trusted())
    return capture_types::focus_unknown("accessibility permission not granted");
  auto app = a.create_application(pid);
  if (!app) return capture_types::focus_unknown("AXUIElementCreateApplication returned null");
  (void)app->set_messaging_timeout(kMessagingTimeout);
  auto focused = app->copy_attribute_value("AXFocusedUIElement");
  if (!focused) {
    if (focused.error() == ax::kErrorNoValue || focused.error() == ax::kErrorAttributeUnsupported)
      return capture_types::FocusNone{};
    return capture_types::focus_unknown(
        fmt::format("AXFocusedUIElement unavailable (AXError {})", focused.error()));
  }
  auto* element = std::get_if<std::shared_ptr<ax::Element>>(&*focused);
  if (!element || !*element) return capture_types::FocusNone{};
  ax::Element& e = **element;
  (void)e.set_messaging_timeout(kMessagingTimeout);

  const std::string role = system_text(text_attribute(e, "AXRole"));
  const std::string title = system_text(text_attribute(e, "AXTitle"));
  std::optional<CaptureRect> rect;
  auto position = e.copy_attribute_value("AXPosition");
  auto size = e.copy_attribute_value("AXSize");
  if (position && size) {
    auto* p = std::get_if<ax::Point>(&*position);
    auto* s = std::get_if<ax::Size>(&*size);
    if (p && s) rect = topology.logical_rect_to_capture(p->x, p->y, s->width, s->height);
  }
  std::optional<CaptureRect> caret;
  if (auto range = e.copy_attribute_value("AXSelectedTextRange")) {
    if (auto bounds = e.copy_parameterized_attribute_value("AXBoundsForRange", *range)) {
      if (auto* r = std::get_if<ax::Rect>(&*bounds))
        caret = topology.logical_rect_to_capture(r->origin.x, r->origin.y, r->size.width,
                                                 r->size.height);
    }
  }
  return capture_types::FocusFocused{
      capture_types::make_window_record(role, title, window_number, static_cast<std::uint32_t>(pid),
                                        rect),
      caret};
}

}  // namespace

std::expected<capture_types::ForegroundFacts, std::string> sample_foreground_facts(
    const capture_common::DisplayTopologySnapshot& topology) {
  auto& ws = platform::workspace::workspace();
  if (!ws.has_class()) return std::unexpected(std::string("NSWorkspace class unavailable"));
  if (!ws.has_shared_workspace())
    return std::unexpected(std::string("NSWorkspace.sharedWorkspace returned null"));
  auto app = ws.frontmost_application();
  if (!app) return std::unexpected(std::string("NSWorkspace.frontmostApplication returned null"));
  const std::int32_t pid = app->process_identifier;
  if (pid <= 0)
    return std::unexpected(std::string("frontmostApplication returned non-positive PID"));
  std::string class_name = system_text(app->bundle_identifier);
  if (class_name.empty()) class_name = system_text(app->localized_name);

  auto windows = wl::window_list().copy_window_info(
      wl::kOptionOnScreenOnly | wl::kOptionExcludeDesktopElements, wl::kNullWindow);
  if (!windows) return std::unexpected(std::string("CGWindowListCopyWindowInfo returned null"));
  struct Candidate {
    std::uint64_t number;
    const std::optional<std::string>* name;
    std::optional<CaptureRect> rect;
  };
  std::optional<Candidate> chosen;
  for (const auto& w : *windows) {
    if (read_number(w.owner_pid) != pid || read_number(w.layer) != 0) continue;
    const auto number = read_number(w.number);
    Candidate c{number && *number > 0 ? static_cast<std::uint64_t>(*number) : 0, &w.name,
                std::nullopt};
    if (w.bounds)
      c.rect = topology.logical_rect_to_capture(w.bounds->x, w.bounds->y, w.bounds->width,
                                                w.bounds->height);
    if (c.rect) {
      chosen = c;
      break;
    }
    if (!chosen) chosen = c;  // the first candidate, unless a later one has a rectangle
  }
  if (!chosen)
    return std::unexpected(std::string("no normal-layer on-screen window for frontmost app"));

  capture_types::ForegroundFacts facts;
  facts.foreground =
      capture_types::make_window_record(class_name, system_text(*chosen->name), chosen->number,
                                        static_cast<std::uint32_t>(pid), chosen->rect);
  facts.focus = sample_focus(pid, chosen->number, topology);
  if (chosen->rect) {
    facts.foreground_rect = capture_types::ForegroundRectKnown{*chosen->rect};
  } else {
    facts.foreground_rect =
        capture_types::ForegroundRectUnknown{"foreground window rectangle unavailable"};
  }
  return facts;
}

}  // namespace wgc_frame_source

namespace capture_common {

namespace {

bool same_focus(const capture_types::Focus& a, const capture_types::Focus& b) {
  if (std::holds_alternative<capture_types::FocusNone>(a) &&
      std::holds_alternative<capture_types::FocusNone>(b))
    return true;
  auto* fa = std::get_if<capture_types::FocusFocused>(&a);
  auto* fb = std::get_if<capture_types::FocusFocused>(&b);
  return fa && fb && fa->control.hwnd == fb->control.hwnd &&
         fa->control.process_id == fb->control.process_id;
}

}  // namespace

std::variant<capture_types::ForegroundFacts, capture_types::SharedText> coherent_window_observation(
    ForegroundSampling before, ForegroundSampling after) {
  if (!before)
    return capture_types::shared_text("foreground facts unavailable before RGBA readback");
  if (!after) return capture_types::shared_text("foreground facts unavailable after RGBA readback");
  const auto& b = before->foreground;
  const auto& a = after->foreground;
  if (!b.rect || !a.rect)
    return capture_types::shared_text(
        "foreground physical rectangle unavailable around RGBA readback");
  if (b.hwnd != a.hwnd || b.process_id != a.process_id || b.rect != a.rect ||
      b.visible != a.visible || b.minimized != a.minimized) {
    return capture_types::shared_text(
        "foreground identity or physical layout changed during RGBA readback");
  }
  if (!same_focus(before->focus, after->focus))
    after->focus =
        capture_types::focus_unknown("native input destination changed during RGBA readback");
  return std::move(*after);
}

}  // namespace capture_common

}  // namespace kesu::ui
