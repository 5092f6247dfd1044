#include "platform/sim/scenario.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>

#include "base/private_file.h"

namespace kesu::platform::sim {

namespace json = base::json;

constexpr auto json_record(json::For<PaintedRect>) {
  return json::record<PaintedRect>("PaintedRect", json::field("rect", &PaintedRect::rect),
                                   json::field("color", &PaintedRect::color));
}

constexpr auto json_record(json::For<DisplaySpec>) {
  using D = DisplaySpec;
  return json::record<D>(
      "DisplaySpec", json::field("id", &D::id), json::field("main", &D::main, json::defaulted),
      json::field("bounds", &D::bounds), json::field("mode", &D::mode, json::defaulted),
      json::field("background", &D::background, json::defaulted),
      json::field("rects", &D::rects, json::defaulted),
      json::field("animation_hz", &D::animation_hz, json::defaulted));
}

constexpr auto json_enum(json::For<ContentAnswer>) {
  return json::enumeration<ContentAnswer>(
      "ContentAnswer", {"ok", "error", "no_content", "no_displays", "missing_display", "silent"});
}
constexpr auto json_enum(json::For<CallAnswer>) {
  return json::enumeration<CallAnswer>("CallAnswer", {"ok", "error", "silent"});
}
constexpr auto json_enum(json::For<AddOutputAnswer>) {
  return json::enumeration<AddOutputAnswer>("AddOutputAnswer",
                                            {"ok", "error", "error_without_object"});
}
constexpr auto json_enum(json::For<Attachments>) {
  return json::enumeration<Attachments>("Attachments", {"present", "absent", "empty", "no_status"});
}

constexpr auto json_record(json::For<AppSpec>) {
  return json::record<AppSpec>("AppSpec", json::field("pid", &AppSpec::pid),
                               json::field("bundle_id", &AppSpec::bundle_id, json::defaulted),
                               json::field("name", &AppSpec::name, json::defaulted));
}

constexpr auto json_record(json::For<WindowSpec>) {
  using W = WindowSpec;
  constexpr unsigned d = json::defaulted;
  return json::record<W>(
      "WindowSpec", json::field("pid", &W::pid), json::field("pid_width", &W::pid_width, d),
      json::field("layer", &W::layer, d), json::field("number", &W::number, d),
      json::field("name", &W::name, d), json::field("bounds", &W::bounds, d),
      json::field("alpha", &W::alpha, d), json::field("on_screen", &W::on_screen, d),
      json::field("desktop", &W::desktop, d));
}

constexpr auto json_record(json::For<ElementSpec>) {
  using E = ElementSpec;
  constexpr unsigned d = json::defaulted;
  return json::record<E>("ElementSpec", json::field("role", &E::role, d),
                         json::field("title", &E::title, d),
                         json::field("position", &E::position, d), json::field("size", &E::size, d),
                         json::field("selection_bounds", &E::selection_bounds, d));
}

constexpr auto json_record(json::For<FocusSpec>) {
  return json::record<FocusSpec>("FocusSpec",
                                 json::field("element", &FocusSpec::element, json::defaulted),
                                 json::field("error", &FocusSpec::error, json::defaulted));
}

constexpr auto json_record(json::For<Knobs>) {
  using K = Knobs;
  constexpr unsigned d = json::defaulted;
  return json::record<K>(
      "Knobs", json::field("content", &K::content, d),
      json::field("content_error", &K::content_error, d), json::field("start", &K::start, d),
      json::field("start_error", &K::start_error, d), json::field("stop", &K::stop, d),
      json::field("stop_error", &K::stop_error, d), json::field("add_output", &K::add_output, d),
      json::field("add_output_error", &K::add_output_error, d),
      json::field("attachments", &K::attachments, d), json::field("status", &K::status, d),
      json::field("status_width", &K::status_width, d), json::field("pts", &K::pts, d),
      json::field("retain_fails", &K::retain_fails, d),
      json::field("missing_class", &K::missing_class, d),
      json::field("null_object", &K::null_object, d),
      json::field("class_registration_error", &K::class_registration_error, d),
      json::field("reconfiguration_callback_error", &K::reconfiguration_callback_error, d),
      json::field("active_list_error", &K::active_list_error, d),
      json::field("duplicate_main", &K::duplicate_main, d),
      json::field("missing_image_buffer", &K::missing_image_buffer, d),
      json::field("narrower_buffer", &K::narrower_buffer, d),
      json::field("short_rows", &K::short_rows, d),
      json::field("null_base_address", &K::null_base_address, d),
      json::field("lock_status", &K::lock_status, d),
      json::field("window_moves_during_copy", &K::window_moves_during_copy, d),
      json::field("focus_lost_during_copy", &K::focus_lost_during_copy, d),
      json::field("power_register_fails", &K::power_register_fails, d),
      json::field("power_source_fails", &K::power_source_fails, d),
      json::field("null_event", &K::null_event, d), json::field("tap_refused", &K::tap_refused, d));
}

constexpr auto json_record(json::For<ProxySettingsSpec>) {
  using P = ProxySettingsSpec;
  constexpr unsigned d = json::defaulted;
  return json::record<P>(
      "ProxySettings", json::field("HTTPSEnable", &P::https_enable, d),
      json::field("HTTPSProxy", &P::https_proxy, d), json::field("HTTPSPort", &P::https_port, d),
      json::field("HTTPEnable", &P::http_enable, d), json::field("HTTPProxy", &P::http_proxy, d),
      json::field("HTTPPort", &P::http_port, d), json::field("SOCKSEnable", &P::socks_enable, d),
      json::field("SOCKSProxy", &P::socks_proxy, d), json::field("SOCKSPort", &P::socks_port, d),
      json::field("ExceptionsList", &P::exceptions_list, d));
}

constexpr auto json_record(json::For<ClipboardSpec>) {
  using C = ClipboardSpec;
  constexpr unsigned d = json::defaulted;
  return json::record<C>("ClipboardSpec", json::field("file", &C::file, d),
                         json::field("paste_exit", &C::paste_exit, d),
                         json::field("copy_exit", &C::copy_exit, d),
                         json::field("paste_output_hex", &C::paste_output_hex, d),
                         json::field("unstartable", &C::unstartable, d));
}

constexpr auto json_record(json::For<OpenerSpec>) {
  using O = OpenerSpec;
  constexpr unsigned d = json::defaulted;
  return json::record<O>("OpenerSpec", json::field("record", &O::record, d),
                         json::field("exit", &O::exit, d),
                         json::field("unstartable", &O::unstartable, d));
}

constexpr auto json_record(json::For<Scenario>) {
  using S = Scenario;
  return json::record<S>("Scenario", json::field("displays", &S::displays),
                         json::field("pointer", &S::pointer, json::defaulted),
                         json::field("screen_recording", &S::screen_recording, json::defaulted),
                         json::field("socket", &S::socket, json::defaulted),
                         json::field("knobs", &S::knobs, json::defaulted),
                         json::field("frontmost", &S::frontmost, json::defaulted),
                         json::field("windows", &S::windows, json::defaulted),
                         json::field("focus", &S::focus, json::defaulted),
                         json::field("accessibility", &S::accessibility, json::defaulted),
                         json::field("console_session", &S::console_session, json::defaulted),
                         json::field("product_version", &S::product_version, json::defaulted),
                         json::field("ioreg_output", &S::ioreg_output, json::defaulted),
                         json::field("proxy_settings", &S::proxy_settings, json::defaulted),
                         json::field("clipboard", &S::clipboard, json::defaulted),
                         json::field("opener", &S::opener, json::defaulted),
                         json::field("alert_log", &S::alert_log, json::defaulted),
                         json::field("alert_answers", &S::alert_answers, json::defaulted),
                         json::field("browser", &S::browser, json::defaulted),
                         json::field("event_log", &S::event_log, json::defaulted),
                         json::field("cursor_visible", &S::cursor_visible, json::defaulted),
                         json::field("status_log", &S::status_log, json::defaulted));
}

// Found by argument lookup: the messages' descriptions live in their own namespace.
namespace op {
constexpr auto json_record(json::For<op::MovePointer>) {
  return json::record<op::MovePointer>("MovePointer", json::field("x", &op::MovePointer::x),
                                       json::field("y", &op::MovePointer::y))
      .struct_variant();
}
constexpr auto json_record(json::For<op::Paint>) {
  return json::record<op::Paint>("Paint", json::field("display", &op::Paint::display),
                                 json::field("rect", &op::Paint::rect),
                                 json::field("color", &op::Paint::color))
      .struct_variant();
}
constexpr auto json_record(json::For<op::SetMode>) {
  return json::record<op::SetMode>("SetMode", json::field("display", &op::SetMode::display),
                                   json::field("width", &op::SetMode::width),
                                   json::field("height", &op::SetMode::height))
      .struct_variant();
}
constexpr auto json_record(json::For<op::SetDisplays>) {
  return json::record<op::SetDisplays>("SetDisplays",
                                       json::field("displays", &op::SetDisplays::displays))
      .struct_variant();
}
constexpr auto json_record(json::For<op::SetPermission>) {
  return json::record<op::SetPermission>("SetPermission",
                                         json::field("granted", &op::SetPermission::granted))
      .struct_variant();
}
constexpr auto json_record(json::For<op::SetKnobs>) {
  return json::record<op::SetKnobs>("SetKnobs",
                                    json::field("knobs", &op::SetKnobs::knobs, json::defaulted))
      .struct_variant();
}
constexpr auto json_record(json::For<op::StopStreams>) {
  return json::record<op::StopStreams>(
             "StopStreams", json::field("error", &op::StopStreams::error, json::defaulted))
      .struct_variant();
}
constexpr auto json_record(json::For<op::SetFrontmost>) {
  return json::record<op::SetFrontmost>("SetFrontmost",
                                        json::field("app", &op::SetFrontmost::app, json::defaulted))
      .struct_variant();
}
constexpr auto json_record(json::For<op::SetWindows>) {
  return json::record<op::SetWindows>("SetWindows",
                                      json::field("windows", &op::SetWindows::windows))
      .struct_variant();
}
constexpr auto json_record(json::For<op::SetFocus>) {
  return json::record<op::SetFocus>("SetFocus", json::field("focus", &op::SetFocus::focus))
      .struct_variant();
}
constexpr auto json_record(json::For<op::SetAccessibility>) {
  return json::record<op::SetAccessibility>("SetAccessibility",
                                            json::field("trusted", &op::SetAccessibility::trusted))
      .struct_variant();
}
constexpr auto json_record(json::For<op::Reopen>) {
  return json::record<op::Reopen>("Reopen").struct_variant();
}
constexpr auto json_record(json::For<op::Menu>) {
  return json::record<op::Menu>("Menu", json::field("tag", &op::Menu::tag, json::defaulted))
      .struct_variant();
}
constexpr auto json_enum(json::For<op::PowerMessage>) {
  return json::enumeration<op::PowerMessage>("PowerMessage",
                                             {"can_sleep", "will_sleep", "powered_on"});
}
constexpr auto json_record(json::For<op::Power>) {
  return json::record<op::Power>("Power", json::field("message", &op::Power::message))
      .struct_variant();
}
constexpr auto json_record(json::For<op::Key>) {
  using T = op::Key;
  return json::record<T>("Key", json::field("code", &T::code),
                         json::field("down", &T::down, json::defaulted),
                         json::field("flags", &T::flags, json::defaulted),
                         json::field("autorepeat", &T::autorepeat, json::defaulted))
      .struct_variant();
}
constexpr auto json_record(json::For<op::SetCursor>) {
  return json::record<op::SetCursor>("SetCursor", json::field("visible", &op::SetCursor::visible))
      .struct_variant();
}
}  // namespace op

constexpr auto json_tagged(json::For<ControlMessage>) {
  return json::tagged<ControlMessage>(
      "ControlMessage", "op",
      {"move_pointer", "paint", "set_mode", "set_displays", "set_permission", "knobs",
       "stop_streams", "set_frontmost", "set_windows", "set_focus", "set_accessibility", "reopen",
       "menu", "power", "key", "set_cursor"});
}

std::optional<std::uint32_t> bgra_of(std::string_view color) {
  if (color.size() != 7 || color[0] != '#') return std::nullopt;
  std::uint32_t rgb = 0;
  for (char c : color.substr(1)) {
    int v = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (v < 0) return std::nullopt;
    rgb = rgb << 4 | static_cast<std::uint32_t>(v);
  }
  // Memory order B, G, R, A on a little-endian machine: 0xAARRGGBB.
  return 0xff000000u | rgb;
}

std::expected<void, std::string> check_displays(const std::vector<DisplaySpec>& displays) {
  if (displays.empty() || displays.size() > 32)
    return std::unexpected(std::string("a scenario has 1 to 32 displays"));
  std::set<std::uint32_t> ids;
  int mains = 0;
  for (const auto& d : displays) {
    if (!ids.insert(d.id).second)
      return std::unexpected("display id " + std::to_string(d.id) + " given twice");
    if (d.main) ++mains;
    if (d.mode && ((*d.mode)[0] > 16384 || (*d.mode)[1] > 16384)) {
      return std::unexpected("display " + std::to_string(d.id) +
                             ": mode larger than 16384 pixels a side");
    }
    if (!bgra_of(d.background))
      return std::unexpected("display " + std::to_string(d.id) + ": colour is not #rrggbb");
    for (const auto& r : d.rects) {
      if (!bgra_of(r.color))
        return std::unexpected("display " + std::to_string(d.id) + ": colour is not #rrggbb");
    }
    if (!std::isfinite(d.animation_hz) || d.animation_hz < 0 || d.animation_hz > 1000) {
      return std::unexpected("display " + std::to_string(d.id) +
                             ": animation_hz must be 0 to 1000");
    }
  }
  if (mains != 1) return std::unexpected(std::string("exactly one display must be main"));
  return {};
}

std::expected<void, std::string> check_knobs(const Knobs& k) {
  static constexpr std::string_view kClasses[] = {
      "SCShareableContent", "SCContentFilter", "SCStreamConfiguration", "SCStream", "NSWorkspace"};
  static constexpr std::string_view kObjects[] = {"SCContentFilter",
                                                  "SCStreamConfiguration",
                                                  "SCStream",
                                                  "KesuSCStreamDelegate.alloc",
                                                  "KesuSCStreamDelegate.init",
                                                  "NSWorkspace.sharedWorkspace",
                                                  "AXUIElementCreateApplication"};
  if (k.missing_class && std::ranges::find(kClasses, *k.missing_class) == std::end(kClasses)) {
    return std::unexpected("unknown class " + *k.missing_class);
  }
  if (k.null_object && std::ranges::find(kObjects, *k.null_object) == std::end(kObjects)) {
    return std::unexpected("unknown object " + *k.null_object);
  }
  static constexpr std::string_view kEvents[] = {"CGEventSourceCreate", "CGEventCreateMouseEvent",
                                                 "CGEventCreateKeyboardEvent",
                                                 "CGEventCreateScrollWheelEvent2"};
  if (k.null_event && std::ranges::find(kEvents, *k.null_event) == std::end(kEvents)) {
    return std::unexpected("unknown event constructor " + *k.null_event);
  }
  if (k.status_width != 64 && k.status_width != 32)
    return std::unexpected(std::string("status_width is 64 or 32"));
  return {};
}

std::expected<void, std::string> check_windows(const std::vector<WindowSpec>& windows) {
  for (const auto& w : windows) {
    if (w.pid_width != 64 && w.pid_width != 32)
      return std::unexpected(std::string("pid_width is 64 or 32"));
    if (w.pid_width == 32 && (w.pid < INT32_MIN || w.pid > INT32_MAX))
      return std::unexpected(std::string("a 32-bit pid must fit 32 bits"));
  }
  return {};
}

std::expected<void, std::string> check_clipboard(const ClipboardSpec& c) {
  if (!c.paste_output_hex) return {};
  const std::string& hex = *c.paste_output_hex;
  const bool digits = std::ranges::all_of(hex, [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
  });
  if (!digits || hex.size() % 2 != 0 || hex.size() > 65536) {
    return std::unexpected(
        std::string("paste_output_hex is at most 65536 hexadecimal digits, in pairs"));
  }
  return {};
}

std::expected<Scenario, std::string> read_scenario(std::string_view text) {
  auto s = json::read<Scenario>(text);
  if (!s) return std::unexpected(s.error().message);
  if (auto ok = check_displays(s->displays); !ok) return std::unexpected(ok.error());
  if (auto ok = check_knobs(s->knobs); !ok) return std::unexpected(ok.error());
  if (auto ok = check_windows(s->windows); !ok) return std::unexpected(ok.error());
  if (auto ok = check_clipboard(s->clipboard); !ok) return std::unexpected(ok.error());
  // The system's version value fits a 64-byte buffer with its terminating NUL.
  if (s->product_version && (s->product_version->empty() || s->product_version->size() > 63))
    return std::unexpected(std::string("product_version has 1 to 63 bytes"));
  return std::move(*s);
}

std::expected<Scenario, std::string> load_scenario_file(const std::string& path) {
  // A shipped resource or a test's own file: any owner, links followed.
  auto text = base::private_file::read_bounded(path, 1 << 20, base::private_file::Owner::any,
                                               base::private_file::Links::follow);
  if (!text) return std::unexpected(path + ": " + text.error());
  return read_scenario(*text);
}

std::expected<ControlMessage, std::string> read_control_message(std::string_view text) {
  auto m = json::read<ControlMessage>(text);
  if (!m) return std::unexpected(m.error().message);
  return std::move(*m);
}

}  // namespace kesu::platform::sim
